// The stand-in's web application: shows whether the desktop bridge is there and lists the
// local documents through it. Tests read the outcome from document.body.dataset and from
// window.standinPage.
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
      [item.title, item.status, item.relative_path || item.relativePath || item.path].forEach(function (value) {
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

  var state = bridgeState();
  window.standinPage = {
    bridge: state,
    documents: [],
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
  window.standinPage.reload();
})();
