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
    if (type === 'orvane-sign-drop-error') item.className = 'error';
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
      fill('update-variant', feed.variants || [], feed.variant);
      fill('update-break', feed.manifest_breaks || [], feed.manifest_break);
      setText('update-feed-status', feed.published ? 'Skelbiama ' + feed.version + ' (' + feed.variant + ')' : 'Nieko neskelbiama.');
    }, function () {});
    document.getElementById('update-publish').addEventListener('click', function () {
      setText('update-feed-status', 'Ruošiama…');
      fetch('/__standin/update', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ variant: document.getElementById('update-variant').value,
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

  var state = bridgeState();
  window.standinPage = {
    bridge: state,
    documents: [],
    events: [],
    updateStatus: null,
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
  loadSignedDocuments(state);
  // Invitations are asked for only when the user opens the list: a page that just loaded
  // starts no long service call of its own.
  var showInvitations = document.getElementById('invitations-show');
  if (showInvitations) showInvitations.addEventListener('click', loadInvitations);
  window.standinPage.reload();
})();
