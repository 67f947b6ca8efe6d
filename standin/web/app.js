// The stand-in's web application: shows whether the desktop bridge is there, lists the local
// documents through it, and shows the desktop's events (dropped files, folder reconciles) as
// they arrive. Tests read the outcome from document.body.dataset and from window.standinPage.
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
      case 'orvane-sign-open-update-status':
        return 'Prašoma parodyti programos naujinimų būseną.';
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

  var state = bridgeState();
  window.standinPage = {
    bridge: state,
    documents: [],
    events: [],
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
  window.standinPage.reload();
})();
