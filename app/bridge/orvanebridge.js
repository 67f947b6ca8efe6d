(function () {
  "use strict";
  if (window.__orvaneStage2ABridgeInstalled) {
    return;
  }

  var allowedOrigins = [
    "https://sign.orvane.example",
    "https://portal.orvane.example",
    "http://localhost:8000",
    "http://127.0.0.1:8000",
    %1
  ];
  var pathname = window.location.pathname;
  var allowedPath = pathname === "/sign/app" || pathname.indexOf("/sign/app/") === 0;
  if (allowedOrigins.indexOf(window.location.origin) === -1 || !allowedPath) {
    return;
  }

  window.__orvaneStage2ABridgeInstalled = true;
  var pending = new Map();

  function webview() {
    return window.chrome && window.chrome.webview ? window.chrome.webview : null;
  }

  function settle(message) {
    var data = message || {};
    if (!data.orvaneSignBridgeResult || !data.id || !pending.has(data.id)) {
      return;
    }
    var call = pending.get(data.id);
    pending.delete(data.id);
    var result = data.result || {};
    if (result.ok === false) {
      var error = new Error((result.error && result.error.message) || "ORVANE_SIGN_BRIDGE_ERROR");
      error.code = result.error ? result.error.code : undefined;
      call.reject(error);
      return;
    }
    call.resolve(result.value);
  }

  // The desktop's own chrome.webview hands the replies straight over; elsewhere they come as
  // "message" events.
  if (webview() && typeof webview().__orvaneBridgeReplies === "function") {
    webview().__orvaneBridgeReplies(settle);
  } else if (webview()) {
    webview().addEventListener("message", function (event) {
      settle(event && event.data);
    });
  }

  function makeId() {
    return "orvane-" + Date.now().toString(36) + "-" + Math.random().toString(36).slice(2);
  }

  function invoke(method, args) {
    return new Promise(function (resolve, reject) {
      var channel = webview();
      if (!channel) {
        reject(new Error("ORVANE_SIGN_WEBVIEW2_UNAVAILABLE"));
        return;
      }
      var id = makeId();
      pending.set(id, { resolve: resolve, reject: reject });
      channel.postMessage({
        orvaneSignBridge: true,
        id: id,
        method: method,
        args: args || [],
        href: window.location.href
      });
    });
  }

  function contains(text, part) {
    return text.indexOf(part) !== -1;
  }

  function ltMessage(error) {
    var message;
    if (error && error.message) {
      message = String(error.message);
    } else {
      message = error === undefined || error === null ? "" : String(error);
    }
    var lower = message.toLowerCase();
    if (contains(message, "ORVANE_USB_HELPER_UNAVAILABLE")) {
      return "Orvane Sign USB/eID modulis šiame diegime nepasiekiamas.";
    }
    if (contains(message, "ERR_ORVANE_ORIGIN_FORBIDDEN")) {
      return "Orvane Sign USB/eID modulis atmetė pasirašymo užklausą. Įdiekite naujausią Orvane Sign versiją ir bandykite dar kartą.";
    }
    if (contains(lower, "mcard-pkcs11.dll") || contains(lower, "\\mcard\\") || contains(lower, "/mcard/")) {
      return "Nepavyko įkelti LT ID kortelės MaskTech/mCard komponento. Įdiekite MaskTech kortelės programinę įrangą, atjunkite ir vėl prijunkite kortelę, tada bandykite dar kartą.";
    }
    if (contains(message, "ERR_WEBEID_USER_CANCELLED") &&
        (contains(message, "SMART_CARD_CHANGE_REQUIRED") || contains(lower, "user cancelled"))) {
      return "Kortelė aptikta, bet pasirašymo sertifikatai nepasiekiami. Jei naudojate Lietuvos MaskTech ID kortelę, užregistruokite ją mCard įrankiuose ir prijunkite iš naujo.";
    }
    if (contains(message, "ERR_WEBEID_USER_CANCELLED")) {
      return "USB/eID veiksmas atšauktas. Bandykite dar kartą.";
    }
    if (contains(message, "SMART_CARD_CHANGE_REQUIRED")) {
      return "Kortelė arba USB raktas neparuoštas pasirašymui. Jei naudojate Lietuvos MaskTech ID kortelę, užregistruokite ją mCard įrankiuose ir prijunkite iš naujo.";
    }
    if (contains(message, "PKCS11_TOKEN_NOT_PRESENT") || contains(lower, "no card or token detected")) {
      return "Kortelė arba USB raktas neaptiktas. Prijunkite priemonę ir bandykite dar kartą.";
    }
    if (contains(message, "PKCS11_TOKEN_REMOVED") || contains(lower, "was removed")) {
      return "Kortelė arba USB raktas buvo atjungtas. Prijunkite priemonę ir bandykite dar kartą.";
    }
    if (contains(message, "ORVANE_USB_HELPER_TIMEOUT_get-signing-certificate")) {
      return "USB/eID sertifikato skaitymas užstrigo. Patikrinkite, ar PIN langas nėra pasislėpęs už kitų langų, ar kortelė/tokenas prijungtas, ir bandykite dar kartą.";
    }
    if (contains(message, "ORVANE_USB_HELPER_TIMEOUT_sign")) {
      return "USB/eID PIN pasirašymo veiksmas negrįžo laiku. Patikrinkite, ar PIN langas nėra pasislėpęs už kitų langų, ir bandykite dar kartą.";
    }
    if (contains(message, "ORVANE_USB_HELPER_TIMEOUT")) {
      return "Orvane Sign USB/eID modulis neatsakė laiku.";
    }
    if (contains(message, "ERR_ORVANE_MIDDLEWARE_MISSING")) {
      return "Nerasta reikiama kortelės tvarkyklė. Įdiekite kortelės ar USB rakto gamintojo programinę įrangą.";
    }
    if (contains(message, "ERR_ORVANE_NO_SIGNING_CERTIFICATE")) {
      return "Kortelėje nerastas pasirašymo sertifikatas.";
    }
    if (contains(message, "ERR_ORVANE_NO_AUTHENTICATION_CERTIFICATE")) {
      return "Kortelėje nerastas prisijungimo sertifikatas.";
    }
    if (contains(message, "ERR_ORVANE_CARD_UNSUPPORTED")) {
      return "Kortelė aptikta, bet Orvane Sign jos dar nepalaiko.";
    }
    if (contains(message, "ERR_ORVANE_TIMEOUT")) {
      return "Pasirašymo programa neatsako. Bandykite dar kartą.";
    }
    return "USB/eID kortelės veiksmas nepavyko. Patikrinkite kortelę arba USB raktą ir bandykite dar kartą.";
  }

  function call(method) {
    return function () {
      return invoke(method);
    };
  }

  window.orvaneSign = {
    version: "%2",
    capabilities: {
      local_file_handles: true,
      explorer_drag_drop_import: true,
      local_root_watch: true,
      local_root_selection: true,
      mirror_queue: true,
      signed_artifact_mirror: true,
      artifact_reveal_exact: true,
      artifact_reveal_v2: true,
      artifact_reveal_cancel: true,
      windows_default_preview: true,
      native_windows_preview: true,
      native_windows_child_preview: true,
      msoffice_wysiwyg_preview: true,
      msoffice_preview_cache: true,
      adoc_local_extract: true,
      usb_bridge: true,
      usb_sign_batch_native: true,
      qt_bridge: true,
      native_desktop_bridge: true,
      native_updates: true
    },
    activate: function (input) { return invoke("sign:activate", [input || {}]); },
    getStatus: call("sign:getStatus"),
    getTheme: call("sign:getTheme"),
    setTheme: function (theme) { return invoke("sign:setTheme", [theme]); },
    getLocalDeleteSettings: call("sign:getLocalDeleteSettings"),
    setLocalDeleteSettings: function (settings) { return invoke("sign:setLocalDeleteSettings", [settings || {}]); },
    setQesVisualPosition: function (position) { return invoke("sign:setQesVisualPosition", [position]); },
    getLocalRoot: call("sign:getLocalRoot"),
    setLocalRoot: call("sign:setLocalRoot"),
    pickFiles: call("sign:pickFiles"),
    reconcileLocalRoot: call("sign:reconcileLocalRoot"),
    listDocuments: function (filter) { return invoke("sign:listDocuments", [filter || {}]); },
    listJobs: function (documentId) { return invoke("sign:listJobs", [documentId || ""]); },
    deleteLocalDocument: function (documentId) { return invoke("sign:deleteLocalDocument", [documentId]); },
    uploadLocalDocument: function (documentId) { return invoke("sign:uploadLocalDocument", [documentId]); },
    runPdfTool: function (documentId, tool, input) {
      return invoke("sign:runPdfTool", [documentId, tool, input || {}]);
    },
    listExternalInvitations: function (documentId) {
      return invoke("sign:listExternalInvitations", [documentId || ""]);
    },
    createExternalInvitation: function (documentId, input) {
      return invoke("sign:createExternalInvitation", [documentId, input || {}]);
    },
    cancelExternalInvitation: function (invitationId) {
      return invoke("sign:cancelExternalInvitation", [invitationId]);
    },
    remindExternalInvitation: function (invitationId) {
      return invoke("sign:remindExternalInvitation", [invitationId]);
    },
    hashFile: function (localFileHandle) { return invoke("sign:hashFile", [localFileHandle]); },
    queueUpload: function (localFileHandle, uploadIntent) {
      return invoke("sign:queueUpload", [localFileHandle, uploadIntent || {}]);
    },
    mirrorArtifact: function (descriptor) { return invoke("sign:mirrorArtifact", [descriptor || {}]); },
    ensureLocalArtifactAndReveal: function (descriptor) {
      return invoke("sign:ensureLocalArtifactAndReveal", [descriptor || {}]);
    },
    cancelArtifactReveal: function (operationId) { return invoke("sign:cancelArtifactReveal", [operationId || ""]); },
    getMirrorStatus: function (artifactId) { return invoke("sign:getMirrorStatus", [artifactId]); },
    retryMirrorQueue: call("sign:retryMirrorQueue"),
    openServerDocument: function (input) { return invoke("sign:openServerDocument", [input || {}]); },
    renderServerDocumentPreview: function (input) { return invoke("sign:renderServerDocumentPreview", [input || {}]); },
    warmServerDocumentPreview: function (input) { return invoke("sign:warmServerDocumentPreview", [input || {}]); },
    showNativePreview: function (input) { return invoke("sign:showNativePreview", [input || {}]); },
    closeNativePreview: call("sign:closeNativePreview"),
    openLocalRoot: call("sign:openLocalRoot"),
    openLocalFolder: function (relativePath) { return invoke("sign:openLocalFolder", [relativePath || ""]); },
    openLocalArtifactFolder: function (localArtifactId, fallbackRelativePath, serverDocumentId) {
      return invoke("sign:openLocalArtifactFolder", [localArtifactId, fallbackRelativePath || "", serverDocumentId || ""]);
    },
    getLocalArtifactStatus: function (localArtifactId, expectedRelativePath, serverDocumentId) {
      return invoke("sign:getLocalArtifactStatus", [localArtifactId, expectedRelativePath || "", serverDocumentId || ""]);
    },
    removeLocalArtifact: function (localArtifactId) { return invoke("sign:removeLocalArtifact", [localArtifactId]); },
    removeLocalDocumentArtifacts: function (documentId, fallbackArtifactId) {
      return invoke("sign:removeLocalDocumentArtifacts", [documentId, fallbackArtifactId || ""]);
    },
    extractAdocFiles: function (input) { return invoke("sign:extractAdocFiles", [input || { files: [] }]); },
    openLocalFile: function (localFileId) { return invoke("sign:openLocalFile", [localFileId]); },
    revealLocalFile: function (localFileId) { return invoke("sign:revealLocalFile", [localFileId]); },
    getUpdateStatus: call("sign:getUpdateStatus"),
    checkForUpdates: call("sign:checkForUpdates"),
    startUpdate: call("sign:startUpdate"),
    cancelUpdate: call("sign:cancelUpdate"),
    applyUpdate: call("sign:applyUpdate")
  };

  window.orvaneUsbBridge = {
    version: "%2",
    isAvailable: call("usb:isAvailable"),
    diagnose: call("usb:diagnose"),
    getSigningCertificate: call("usb:getSigningCertificate"),
    sign: function (input) { return invoke("usb:sign", [input || {}]); },
    signBatch: function (input) { return invoke("usb:signBatch", [input || {}]); },
    authenticate: function (input) { return invoke("usb:authenticate", [input || {}]); },
    ltMessage: ltMessage
  };
})();
