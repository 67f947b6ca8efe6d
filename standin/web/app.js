// The stand-in's web application: shows whether the desktop bridge is there, lists the local
// documents through it, shows the desktop's events (dropped files, folder reconciles) as they
// arrive, and the updater's status with its check, download, cancel and install buttons. Tests read the outcome from document.body.dataset and from window.standinPage.
(function () {
  'use strict';

  function setText(id, text, className) {
    var element = document.getElementById(id);
    element.textContent = text;
    if (className) element.className = className;
  }

  function bridgeState() {
    var sign = typeof window.orvaneSign === 'object' && window.orvaneSign !== null;
    var usb = typeof window.orvaneUsbBridge === 'object' && window.orvaneUsbBridge !== null;
    setText('bridge-sign', sign ? 'yra' : 'nėra', sign ? 'present' : 'absent');
    setText('bridge-usb', usb ? 'yra' : 'nėra', usb ? 'present' : 'absent');
    setText('bridge-version', sign && window.orvaneSign.version ? String(window.orvaneSign.version) : '–');
    document.body.dataset.bridge = sign && usb ? 'present' : (sign || usb ? 'partial' : 'absent');
    return { sign: sign, usb: usb };
  }

  var TOOLS = [['convert', 'Konvertuoti į PDF'], ['pdfa', 'PDF/A'], ['compress', 'Suspausti'],
               ['split', 'Išskaidyti'], ['watermark', 'Vandens ženklas'], ['merge', 'Sujungti su kitu']];

  function button(text, onClick) {
    var element = document.createElement('button');
    element.type = 'button';
    element.textContent = text;
    element.addEventListener('click', function () {
      element.disabled = true;
      Promise.resolve().then(onClick).then(function () { element.disabled = false; }, function (error) {
        element.disabled = false;
        showEvent('orvane-sign-drop-error', { message: describeError(error) });
      });
    });
    return element;
  }

  // Upload, PDF tools and invitations for one local document.
  function documentActions(item, list) {
    var cell = document.createElement('td');
    if (typeof window.orvaneSign.runPdfTool !== 'function') return cell;
    cell.appendChild(button('Įkelti', function () {
      return window.orvaneSign.uploadLocalDocument(item.id).then(function () {
        showEvent('standin-mirror', { text: 'Įkelta į paslaugą: ' + item.title });
        window.standinPage.reload();
      });
    }));
    var tool = document.createElement('select');
    TOOLS.forEach(function (entry) {
      var option = document.createElement('option');
      option.value = entry[0];
      option.textContent = entry[1];
      tool.appendChild(option);
    });
    cell.appendChild(tool);
    cell.appendChild(button('Vykdyti', function () {
      var input = {};
      if (tool.value === 'merge') {
        var other = list.filter(function (candidate) { return candidate.id !== item.id; })[0];
        if (!other) throw new Error('Sujungti reikia bent dviejų dokumentų.');
        input.documentIds = [item.id, other.id];
      }
      if (tool.value === 'watermark') input.text = 'KOPIJA';
      showEvent('standin-mirror', { text: 'Vykdoma: ' + tool.options[tool.selectedIndex].textContent + '…' });
      return window.orvaneSign.runPdfTool(item.id, tool.value, input).then(function (result) {
        showEvent('standin-mirror', { text: 'Rezultatas aplanke „Apdorota“: ' + (result.title || result.id) });
        window.standinPage.reload();
      });
    }));
    cell.appendChild(button('Kviesti pasirašyti', function () {
      var email = window.prompt('Kviečiamojo el. paštas', 'ona@pastas.example');
      if (!email) return null;
      return window.orvaneSign.createExternalInvitation(item.id, { email: email }).then(function () {
        loadInvitations();
      });
    }));
    return cell;
  }

  function documentRows(list) {
    var body = document.querySelector('#documents-table tbody');
    body.textContent = '';
    list.forEach(function (item) {
      var row = document.createElement('tr');
      [item.title, item.status, (item.current_version && item.current_version.relative_path) || item.relative_path || item.relativePath || ''].forEach(function (value) {
        var cell = document.createElement('td');
        cell.textContent = value == null ? '' : String(value);
        row.appendChild(cell);
      });
      row.appendChild(documentActions(item, list));
      body.appendChild(row);
    });
    document.getElementById('documents-table').hidden = list.length === 0;
  }

  function loadDocuments(state) {
    if (!state.sign || typeof window.orvaneSign.listDocuments !== 'function') {
      setText('documents-status', 'Darbalaukio tiltas nepasiekiamas: atidarykite puslapį Orvane Sign programoje.');
      document.body.dataset.documents = 'no-bridge';
      return Promise.resolve([]);
    }
    return window.orvaneSign.listDocuments({}).then(function (value) {
      var list = Array.isArray(value) ? value : (value && Array.isArray(value.documents) ? value.documents : []);
      documentRows(list);
      setText('documents-status', list.length ? 'Dokumentų: ' + list.length : 'Dokumentų dar nėra.');
      document.body.dataset.documents = 'loaded';
      return list;
    }, function (error) {
      setText('documents-status', 'Klaida: ' + (error && error.message ? error.message : String(error)));
      document.body.dataset.documents = 'error';
      return [];
    });
  }

  function describeEvent(type, detail) {
    var files = Array.isArray(detail.files) ? detail.files : [];
    switch (type) {
      case 'orvane-sign-drop-state':
        return detail.busy ? 'Importuojami nutempti failai…' : 'Importas baigtas.';
      case 'orvane-sign-files-dropped':
        return (detail.source === 'watch' ? 'Aplanke atsirado dokumentų: ' : 'Importuota nutemptų failų: ') +
          files.map(function (f) { return f.ok === false ? f.name + ' (' + f.error + ')' : (f.relativePath || f.name); })
            .join(', ');
      case 'orvane-sign-drop-error':
        return 'Importas nepavyko: ' + (detail.message || detail.error);
      case 'orvane-sign-local-root-reconciled': {
        var s = detail.summary || {};
        var count = function (key) { return Array.isArray(s[key]) ? s[key].length : 0; };
        return 'Aplankas sutikrintas: naujų ' + count('imported') + ', perkeltų ' + count('renamed') +
          ', grąžintų ' + count('restored') + ', trūkstamų ' + count('missing') + '.';
      }
      case 'standin-mirror':
        return detail.text;
      case 'orvane-sign-native-preview-ready':
        return 'Peržiūros langas parodė: ' + detail.path;
      case 'orvane-sign-native-preview-error':
        return 'Peržiūros langas: ' + detail.message;
      case 'orvane-sign-open-update-status':
        return 'Prašoma parodyti programos naujinimų būseną.';
      case 'orvane-sign-update-status':
        return 'Naujinimas: ' + ((detail.status || {}).state || '') + ' – ' + ((detail.status || {}).message || '');
      default:
        return type;
    }
  }

  function showEvent(type, detail) {
    window.standinPage.events.push({ type: type, detail: detail });
    var item = document.createElement('li');
    item.textContent = new Date().toLocaleTimeString('lt-LT') + ' – ' + describeEvent(type, detail);
    if (type === 'orvane-sign-drop-error' || type === 'orvane-sign-native-preview-error') item.className = 'error';
    var list = document.getElementById('events-list');
    list.insertBefore(item, list.firstChild);
    document.getElementById('events-empty').hidden = true;
    if (type === 'orvane-sign-drop-state') document.getElementById('drop-state').hidden = !detail.busy;
    if (type === 'orvane-sign-files-dropped' || type === 'orvane-sign-local-root-reconciled') window.standinPage.reload();
    if (type === 'orvane-sign-update-status') showUpdateStatus(detail.status || {});
    if (type === 'orvane-sign-open-update-status') {
      var section = document.getElementById('updates');
      section.scrollIntoView();
      section.className = 'highlight';
    }
  }

  // The updater's status object: state, message, version, progress, and which action it offers
  // (only that button is enabled).
  function showUpdateStatus(status) {
    window.standinPage.updateStatus = status;
    document.body.dataset.update = status.state || '';
    setText('update-state', status.state || '–');
    setText('update-version', status.version ? '(' + status.currentVersion + ' → ' + status.version + ')' : '');
    setText('update-message', status.message || '');
    // A run that trusts a local feed says so: the test switches are never on unseen.
    var switches = status.testSwitches || [];
    var marker = document.getElementById('update-test-switches');
    marker.hidden = switches.length === 0;
    marker.textContent = switches.length ? 'Bandymų jungikliai: ' + switches.join(', ') : '';
    // A program installed from a system package downloads nothing itself: no buttons, no feed.
    var packaged = status.state === 'packaged';
    document.getElementById('update-package').hidden = !packaged;
    document.getElementById('update-actions').hidden = packaged;
    document.getElementById('update-feed').hidden = packaged;
    var progress = document.getElementById('update-progress');
    progress.hidden = status.state !== 'downloading';
    progress.value = status.progress || 0;
    Array.prototype.forEach.call(document.querySelectorAll('#updates button[data-action]'), function (element) {
      element.disabled = element.dataset.action !== status.action;
    });
  }

  function wireUpdateSection(state) {
    if (!state.sign || typeof window.orvaneSign.getUpdateStatus !== 'function') {
      setText('update-message', 'Darbalaukio tiltas nepasiekiamas.');
      return;
    }
    var calls = { check: 'checkForUpdates', download: 'startUpdate', cancel: 'cancelUpdate', install: 'applyUpdate' };
    Array.prototype.forEach.call(document.querySelectorAll('#updates button[data-action]'), function (element) {
      element.addEventListener('click', function () {
        window.orvaneSign[calls[element.dataset.action]]().then(showUpdateStatus, function (error) {
          setText('update-message', describeError(error));
        });
      });
    });
    window.orvaneSign.getUpdateStatus().then(showUpdateStatus, function (error) {
      setText('update-message', describeError(error));
    });
    // The stand-in's own feed controls (not part of the service).
    fetch('/__standin/update').then(function (response) { return response.json(); }).then(function (feed) {
      var fill = function (id, values, chosen) {
        var select = document.getElementById(id);
        values.forEach(function (value) {
          var option = document.createElement('option');
          option.value = value;
          option.textContent = value;
          option.selected = value === chosen;
          select.appendChild(option);
        });
      };
      document.getElementById('update-version-input').value = feed.version || '';
      fill('update-variant', feed.variants || [], feed.variant);
      fill('update-break', feed.manifest_breaks || [], feed.manifest_break);
      setText('update-feed-status', feed.published ? 'Skelbiama ' + feed.version + ' (' + feed.variant + ')' : 'Nieko neskelbiama.');
    }, function () {});
    document.getElementById('update-publish').addEventListener('click', function () {
      setText('update-feed-status', 'Ruošiama…');
      fetch('/__standin/update', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ version: document.getElementById('update-version-input').value.trim(),
                               variant: document.getElementById('update-variant').value,
                               manifest_break: document.getElementById('update-break').value })
      }).then(function (response) { return response.json(); }).then(function (feed) {
        setText('update-feed-status', feed.ok ? 'Skelbiama ' + feed.version + ' (' + feed.variant + ')' +
          (feed.manifest_break ? ', pažeista: ' + feed.manifest_break : '') : describeError(feed.error || feed));
      }, function (error) { setText('update-feed-status', describeError(error)); });
    });
  }

  function listenForDesktopEvents() {
    window.addEventListener('message', function (event) {
      var data = event.data;
      if (event.origin !== window.location.origin || !data || data.orvaneSignDesktopEvent !== true) return;
      showEvent(String(data.type), data.detail || {});
    });
  }

  function wireFolderSection(state) {
    if (!state.sign || typeof window.orvaneSign.getLocalRoot !== 'function') return;
    window.orvaneSign.getLocalRoot().then(function (root) { setText('folder-path', String(root)); }, function () {});
    document.getElementById('folder-reconcile').addEventListener('click', function () {
      window.orvaneSign.reconcileLocalRoot().then(function () { window.standinPage.reload(); }, function (error) {
        showEvent('orvane-sign-drop-error', { message: error && error.message ? error.message : String(error) });
      });
    });
    document.getElementById('folder-open').addEventListener('click', function () { window.orvaneSign.openLocalRoot(); });
  }

  // The service's documents, each with buttons that bring its latest version into the local
  // folder (mirror) or show it there (reveal).
  function artifactOf(doc) {
    var version = doc.latest_version || {};
    return {
      artifactId: version.id,
      documentId: doc.id,
      downloadUrl: version.download_url,
      expectedSha256: version.file_hash,
      relativePath: 'Pasirasyta/' + (version.output_filename || doc.title || 'dokumentas.pdf')
    };
  }

  function describeError(error) {
    return error && error.message ? error.message : String(error);
  }

  // The preview panel: a document of the service shown in the page through the preview host,
  // or in the program's native preview window kept over the panel's rectangle.
  function previewRequest(doc) {
    var version = doc.latest_version || {};
    return {
      filename: version.output_filename || doc.title,
      mimeType: version.mime_type,
      localArtifactId: version.id,
      fileHash: version.file_hash,
      downloadUrl: version.download_url
    };
  }

  var nativePreview = null;   // the request of the native preview on show, with its bounds

  function panelRectangle() {
    var area = document.getElementById('preview-native');
    var box = area.getBoundingClientRect();
    return { x: Math.round(box.left), y: Math.round(box.top), width: Math.round(box.width), height: Math.round(box.height) };
  }

  function closePreview() {
    document.getElementById('preview-open-default').hidden = true;
    document.getElementById('preview-frame').hidden = true;
    document.getElementById('preview-frame').removeAttribute('src');
    document.getElementById('preview-native').hidden = true;
    document.getElementById('preview-close').hidden = true;
    setText('preview-status', 'Peržiūra uždaryta.');
    if (nativePreview) {
      nativePreview = null;
      window.orvaneSign.closeNativePreview();
    }
  }

  // A document the desktop will not show in the page (it could run script or reach out, or
  // nothing can show it) is offered to the computer's own application instead.
  var refusedPreview = null;
  function offerDefaultApplication(doc) {
    refusedPreview = doc;
    document.getElementById('preview-open-default').hidden = false;
  }

  function openRefusedPreview() {
    if (!refusedPreview) return;
    var doc = refusedPreview;
    window.orvaneSign.openServerDocument(previewRequest(doc)).then(function (value) {
      setText('preview-status', value.filename + ' – atverta numatyta programa');
    }, function (error) {
      setText('preview-status', 'Atverti nepavyko: ' + describeError(error));
    });
  }

  function renderPreview(doc) {
    if (nativePreview) closePreview();
    document.getElementById('preview-open-default').hidden = true;
    refusedPreview = null;
    setText('preview-status', 'Ruošiama peržiūra: ' + doc.title + '…');
    return window.orvaneSign.renderServerDocumentPreview(previewRequest(doc)).then(function (value) {
      window.standinPage.lastPreview = value;
      var frame = document.getElementById('preview-frame');
      document.getElementById('preview-native').hidden = true;
      frame.hidden = false;
      frame.src = value.previewUrl;
      document.getElementById('preview-close').hidden = false;
      setText('preview-status', value.filename + (value.converted ? (value.cached ? ' (PDF iš talpyklos)' : ' (paversta į PDF)') : ''));
    }, function (error) {
      document.getElementById('preview-frame').hidden = true;
      document.getElementById('preview-frame').removeAttribute('src');
      if (error && error.code === 'ORVANE_SIGN_PREVIEW_TYPE_UNSUPPORTED') {
        setText('preview-status', 'Šio failo puslapyje parodyti negalima: ' + describeError(error));
        offerDefaultApplication(doc);
      } else if (error && error.code === 'ORVANE_SIGN_OFFICE_PDF_EXPORT_FAILED' &&
                 describeError(error).indexOf('LibreOffice (soffice) was not found') !== -1) {
        setText('preview-status', 'Peržiūra nepavyko: LibreOffice neįdiegta. Word, Excel ir PowerPoint dokumentams ' +
                'peržiūrėti įdiekite LibreOffice Writer, Calc ir Impress.');
      } else {
        setText('preview-status', 'Peržiūra nepavyko: ' + describeError(error));
      }
      throw error;
    });
  }

  function showNative(doc) {
    document.getElementById('preview-frame').hidden = true;
    document.getElementById('preview-native').hidden = false;
    var request = previewRequest(doc);
    request.coordinateSpace = 'client';
    request.bounds = panelRectangle();
    nativePreview = request;
    setText('preview-status', 'Atidaromas peržiūros langas: ' + doc.title + '…');
    return window.orvaneSign.showNativePreview(request).then(function (value) {
      window.standinPage.lastPreview = value;
      document.getElementById('preview-close').hidden = false;
      setText('preview-status', value.filename + ' – programos peržiūros lange');
    }, function (error) {
      nativePreview = null;
      document.getElementById('preview-native').hidden = true;
      setText('preview-status', 'Peržiūros langas nepavyko: ' + describeError(error));
      throw error;
    });
  }

  // The window follows the panel: one bounds update once the page has stopped scrolling or
  // resizing for a moment.
  var moveTimer = null;
  function followPanel() {
    if (!nativePreview) return;
    window.clearTimeout(moveTimer);
    moveTimer = window.setTimeout(function () {
      if (!nativePreview) return;
      var rectangle = panelRectangle();
      var last = nativePreview.bounds;
      if (rectangle.x === last.x && rectangle.y === last.y && rectangle.width === last.width && rectangle.height === last.height) return;
      nativePreview.bounds = rectangle;
      window.orvaneSign.showNativePreview(nativePreview).catch(function () {});
    }, 150);
  }

  function signedRow(doc) {
    var row = document.createElement('tr');
    [doc.title, (doc.latest_version || {}).output_filename || ''].forEach(function (text) {
      var cell = document.createElement('td');
      cell.textContent = text;
      row.appendChild(cell);
    });
    var actions = document.createElement('td');
    var mirror = document.createElement('button');
    mirror.type = 'button';
    mirror.textContent = 'Parsiųsti į aplanką';
    mirror.addEventListener('click', function () {
      mirror.disabled = true;
      window.orvaneSign.mirrorArtifact(artifactOf(doc)).then(function (value) {
        showEvent('standin-mirror', { text: 'Parsiųsta: ' + value.path + ' (' + value.status + ')' });
        window.standinPage.reload();
      }, function (error) {
        showEvent('orvane-sign-drop-error', { message: describeError(error) });
      }).then(function () { mirror.disabled = false; });
    });
    var reveal = document.createElement('button');
    reveal.type = 'button';
    reveal.textContent = 'Rodyti aplanke';
    reveal.addEventListener('click', function () {
      var artifact = artifactOf(doc);
      artifact.operationId = 'reveal-' + Date.now();
      window.orvaneSign.ensureLocalArtifactAndReveal(artifact).then(function (value) {
        showEvent('standin-mirror', { text: 'Parodyta: ' + value.path });
      }, function (error) {
        showEvent('orvane-sign-drop-error', { message: describeError(error) });
      });
    });
    actions.appendChild(mirror);
    actions.appendChild(reveal);
    if (typeof window.orvaneSign.renderServerDocumentPreview === 'function') {
      actions.appendChild(button('Peržiūrėti', function () { return renderPreview(doc); }));
      actions.appendChild(button('Lange', function () { return showNative(doc); }));
    }
    row.appendChild(actions);
    return row;
  }

  function loadInvitations() {
    if (!window.orvaneSign || typeof window.orvaneSign.listExternalInvitations !== 'function') {
      setText('invitations-status', 'Darbalaukio tiltas nepasiekiamas.');
      return;
    }
    window.orvaneSign.listExternalInvitations('').then(function (list) {
      var target = document.getElementById('invitations-list');
      target.textContent = '';
      (Array.isArray(list) ? list : []).forEach(function (invitation) {
        var item = document.createElement('li');
        item.textContent = (invitation.email || invitation.id) + ' – ' + (invitation.status || '') + ' ';
        item.appendChild(button('Priminti', function () {
          return window.orvaneSign.remindExternalInvitation(invitation.id).then(loadInvitations);
        }));
        item.appendChild(button('Atšaukti', function () {
          return window.orvaneSign.cancelExternalInvitation(invitation.id).then(loadInvitations);
        }));
        target.appendChild(item);
      });
      setText('invitations-status', list && list.length ? '' : 'Kvietimų nėra.');
    }, function (error) {
      setText('invitations-status', 'Klaida: ' + describeError(error));
    });
  }

  function loadSignedDocuments(state) {
    if (!state.sign || typeof window.orvaneSign.mirrorArtifact !== 'function') {
      setText('signed-status', 'Darbalaukio tiltas nepasiekiamas.');
      return;
    }
    fetch('/sign/api/v1/documents').then(function (response) { return response.json(); }).then(function (answer) {
      var docs = (answer && Array.isArray(answer.documents) ? answer.documents : []).filter(function (doc) {
        return doc.latest_version && doc.latest_version.download_url;
      });
      var body = document.querySelector('#signed-table tbody');
      body.textContent = '';
      docs.forEach(function (doc) { body.appendChild(signedRow(doc)); });
      document.getElementById('signed-table').hidden = docs.length === 0;
      setText('signed-status', docs.length ? '' : 'Paslaugoje dokumentų nėra.');
    }, function (error) {
      setText('signed-status', 'Klaida: ' + describeError(error));
    });
  }


  // Card diagnostics: the result of usb:diagnose (orvane-sign-mw-cli --diagnose with the
  // desktop's runtime status) laid out for a person, with the whole answer below it.
  function element(tag, text, className) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function table(headers, rows) {
    var node = element('table');
    var head = element('tr');
    headers.forEach(function (title) { head.appendChild(element('th', title)); });
    node.appendChild(head);
    rows.forEach(function (cells) {
      var row = element('tr');
      cells.forEach(function (cell) { row.appendChild(cell instanceof Node ? cell : element('td', cell)); });
      node.appendChild(row);
    });
    return node;
  }

  function cell(content, className) {
    var node = element('td', null, className);
    if (content instanceof Node) node.appendChild(content); else node.textContent = content === undefined || content === null ? '–' : String(content);
    return node;
  }

  function renderCardDiagnostics(result, target) {
    // The desktop adds orvaneToolFailure when the tool crashed, exited with an error or printed
    // something that is not a report: that comes first, the rest may be missing.
    var toolFailure = result.orvaneToolFailure;
    if (toolFailure) {
      target.appendChild(element('p', 'Diagnostikos įrankis nepavyko: ' + (toolFailure.message || ''), 'error'));
      var lines = (toolFailure.standardError || []).concat(toolFailure.standardOutput || []);
      if (lines.length) target.appendChild(element('pre', lines.join('\n')));
    }
    var pcsc = result.pcsc || {};
    target.appendChild(element('h3', 'PC/SC'));
    target.appendChild(element('p', pcsc.daemonAnswers ? 'PC/SC tarnyba atsako.' : 'PC/SC tarnyba (pcscd) neatsako.',
                               pcsc.daemonAnswers ? 'present' : 'absent'));
    if (pcsc.message) target.appendChild(element('p', pcsc.message, 'hint'));
    if (pcsc.error) target.appendChild(element('p', pcsc.error, 'error'));
    var readers = Array.isArray(pcsc.readers) ? pcsc.readers : [];
    if (readers.length) {
      target.appendChild(table(['Skaitytuvas', 'Kortelė', 'ATR', 'Tvarkyklė'], readers.map(function (reader) {
        return [cell(reader.name), cell(reader.cardPresent ? 'yra' : 'nėra' + (reader.error ? ' (' + reader.error + ')' : '')),
                cell(reader.atr, 'atr'),
                cell(reader.driverId ? reader.driverName + ' [' + reader.driverId + ']' : (reader.cardPresent ? 'neatpažinta' : '–'))];
      })));
    }

    var pkcs11 = result.pkcs11 || {};
    target.appendChild(element('h3', 'PKCS#11 moduliai'));
    if (pkcs11.error) target.appendChild(element('p', pkcs11.error, 'error'));
    (Array.isArray(pkcs11.modules) ? pkcs11.modules : []).forEach(function (module) {
      var title = (module.name || '?') + (module.description ? ' – ' + module.description : '') +
                  (module.libraryVersion ? ' ' + module.libraryVersion : '');
      target.appendChild(element('p', title)).appendChild(element('span', ' ' + (module.path || ''), 'hint'));
      if (module.error) target.appendChild(element('p', module.error, 'error'));
      var tokens = Array.isArray(module.tokens) ? module.tokens : [];
      if (!tokens.length) { target.appendChild(element('p', 'Raktų nėra.', 'hint')); return; }
      target.appendChild(table(['Raktas', 'Serijos nr.', 'Žymės', 'PIN', 'Sertifikatai'], tokens.map(function (token) {
        var certificates = Array.isArray(token.certificates) ? token.certificates : [];
        var list = element('details');
        list.appendChild(element('summary', certificates.length + ' sert.'));
        var items = element('ul');
        certificates.forEach(function (certificate) { items.appendChild(element('li', certificate.subject || certificate.error || certificate.label)); });
        list.appendChild(items);
        if (certificates.length && certificates.length <= 5) list.open = true;
        return [cell(token.error ? token.error : (token.label || '–')), cell(token.serial),
                cell((token.flagNames || []).join(', ')), cell(token.loginRequired ? 'reikia' : 'nereikia'),
                cell(token.certificatesError ? element('span', token.certificatesError, 'error') : list)];
      })));
    });

    var libraries = result.libraries || {};
    target.appendChild(element('h3', 'Bibliotekos'));
    target.appendChild(table(['Biblioteka', 'Versija'], Object.keys(libraries).map(function (key) { return [key, libraries[key]]; })));
    if (result.orvaneRuntime) {
      var runtime = result.orvaneRuntime;
      target.appendChild(element('h3', 'Darbalaukio būsena'));
      target.appendChild(table(['Laukas', 'Reikšmė'], Object.keys(runtime).map(function (key) { return [key, String(runtime[key])]; })));
    }
    var raw = element('details');
    raw.appendChild(element('summary', 'Visas atsakymas (JSON)'));
    raw.appendChild(element('pre', JSON.stringify(result, null, 2)));
    target.appendChild(raw);
  }

  function runCardDiagnostics() {
    var target = document.getElementById('cards-result');
    var busy = document.getElementById('cards-state');
    target.textContent = '';
    if (!window.orvaneUsbBridge || typeof window.orvaneUsbBridge.diagnose !== 'function') {
      target.appendChild(element('p', 'Darbalaukio USB tiltas nepasiekiamas.', 'error'));
      document.body.dataset.cards = 'unavailable';
      return Promise.resolve();
    }
    busy.hidden = false;
    document.body.dataset.cards = 'running';
    return window.orvaneUsbBridge.diagnose().then(function (result) {
      window.standinPage.cards = result;
      renderCardDiagnostics(result || {}, target);
      document.body.dataset.cards = result && result.orvaneToolFailure ? 'tool-failed' : 'loaded';
    }, function (error) {
      window.standinPage.cards = { error: { code: error && error.code, message: error && error.message } };
      var failure = element('p', 'Diagnostika nepavyko: ', 'error');
      if (error && error.code) failure.appendChild(element('code', error.code));
      failure.appendChild(document.createTextNode(' ' + describeError(error)));
      target.appendChild(failure);
      document.body.dataset.cards = 'error';
    }).then(function () { busy.hidden = true; });
  }

  var state = bridgeState();
  window.standinPage = {
    bridge: state,
    documents: [],
    events: [],
    updateStatus: null,
    lastPreview: null,
    ready: null,
    reload: function () {
      window.standinPage.bridge = bridgeState();
      window.standinPage.ready = loadDocuments(window.standinPage.bridge).then(function (list) {
        window.standinPage.documents = list;
        return list;
      });
      return window.standinPage.ready;
    }
  };
  listenForDesktopEvents();
  wireFolderSection(state);
  wireUpdateSection(state);
  document.getElementById('preview-close').addEventListener('click', closePreview);
  document.getElementById('preview-open-default').addEventListener('click', openRefusedPreview);
  window.addEventListener('scroll', followPanel, { passive: true });
  window.addEventListener('resize', followPanel);
  loadSignedDocuments(state);
  document.getElementById('cards-diagnose').addEventListener('click', runCardDiagnostics);
  // Invitations are asked for only when the user opens the list: a page that just loaded
  // starts no long service call of its own.
  var showInvitations = document.getElementById('invitations-show');
  if (showInvitations) showInvitations.addEventListener('click', loadInvitations);
  window.standinPage.reload();
})();
