// The USB/eID panel of the stand-in's web application: reads the signing certificate, signs the
// SHA-256 of a local document (or of all of them in one batch), authenticates with a random
// challenge, and shows each result or the error code with the bridge's Lithuanian text.
// Tests read the last outcome from window.standinUsb.last.
(function () {
  'use strict';

  var usb = window.orvaneUsbBridge;
  window.standinUsb = { last: null };

  function hexToBase64(hex) {
    var bytes = '';
    for (var i = 0; i + 1 < hex.length; i += 2) bytes += String.fromCharCode(parseInt(hex.substr(i, 2), 16));
    return btoa(bytes);
  }

  function randomBase64(size) {
    var bytes = new Uint8Array(size);
    window.crypto.getRandomValues(bytes);
    return btoa(String.fromCharCode.apply(null, bytes));
  }

  function show(lines, isError) {
    var output = document.getElementById('usb-result');
    output.textContent = lines.join('\n');
    output.className = isError ? 'absent' : '';
  }

  // What the desktop's own codes mean for the person at the card, beyond the bridge's text.
  var hints = {
    ERR_ORVANE_PIN_PROMPT_UNAVAILABLE: 'PIN įvedimo langas nepasileido, todėl PIN nebuvo paklaustas. ' +
      'Patikrinkite Orvane Sign diegimą ir bandykite dar kartą.',
    ERR_ORVANE_PIN_LOCKED: 'Kortelės ar rakto PIN užblokuotas. Atblokuokite jį PUK kodu gamintojo programa.',
    ERR_ORVANE_PIN_INCORRECT: 'PIN neteisingas. Kortelė skaičiuoja klaidingus bandymus – kitą kartą įveskite atidžiai.'
  };

  function hintFor(error) {
    var code = (error && error.code) || '';
    var message = String((error && error.message) || '');
    if (hints[code]) return hints[code];
    if (code.indexOf('ORVANE_USB_HELPER_TIMEOUT_') === 0 && message.indexOf('before timeout') === -1) {
      return 'Parašo programa baigė darbą neatsakiusi (tai ne laukimo pabaiga); priežastis – pranešime.';
    }
    return '';
  }

  function shorten(text) {
    text = String(text || '');
    return text.length > 48 ? text.slice(0, 24) + '…' + text.slice(-16) : text;
  }

  function run(label, action, describe) {
    show([label + '…'], false);
    return action().then(function (value) {
      window.standinUsb.last = { ok: true, action: label, value: value };
      show([label + ': pavyko'].concat(describe(value)), false);
    }, function (error) {
      window.standinUsb.last = { ok: false, action: label, code: error && error.code, message: error && error.message };
      var hint = hintFor(error);
      show([label + ': nepavyko', 'Kodas: ' + ((error && error.code) || '–'), usb.ltMessage(error)]
             .concat(hint ? [hint] : [])
             .concat(['Pranešimas: ' + ((error && error.message) || String(error))]), true);
    });
  }

  function signatureLines(value) {
    return ['Algoritmas: ' + value.signatureAlgorithm + ' / ' + value.hashAlgorithm,
            'Sertifikatas: ' + shorten(value.thumbprint)];
  }

  // SHA-256 of each local document's current version (the catalogue keeps it in hex).
  function documentDigests() {
    return (window.standinPage.documents || []).map(function (item) {
      var version = item.current_version || {};
      return { title: item.title, hash: version.sha256 || '' };
    }).filter(function (entry) { return /^[0-9a-f]{64}$/.test(entry.hash); });
  }

  function wire() {
    if (typeof usb !== 'object' || usb === null) {
      setStatus('USB/eID tiltas šiame puslapyje nepasiekiamas.');
      return;
    }
    usb.isAvailable().then(function (available) {
      setStatus(available ? 'Parašo programa rasta šalia Orvane Sign.' : 'Parašo programa nerasta (ORVANE_USB_HELPER_UNAVAILABLE).');
    }, function (error) { setStatus(usb.ltMessage(error)); });

    on('usb-certificate', function () {
      return run('Sertifikatas', function () { return usb.getSigningCertificate(); }, function (value) {
        return ['Savininkas: ' + value.subject, 'Išdavė: ' + value.issuer, 'Galioja iki: ' + value.validTo,
                'Raktas: ' + value.keyAlgorithm + ', priemonė: ' + value.tokenLabel, 'SHA-256: ' + value.thumbprint];
      });
    });
    on('usb-sign', function () {
      var first = documentDigests()[0];
      if (!first) return Promise.resolve(show(['Pirma importuokite dokumentą į vietinį aplanką.'], true));
      return run('Pasirašyti „' + first.title + '“', function () {
        return usb.sign({ digest: hexToBase64(first.hash), hashAlgorithm: 'SHA-256' });
      }, function (value) { return signatureLines(value).concat(['Parašas: ' + shorten(value.signature)]); });
    });
    on('usb-sign-batch', function () {
      var all = documentDigests();
      if (!all.length) return Promise.resolve(show(['Pirma importuokite dokumentų į vietinį aplanką.'], true));
      return run('Pasirašyti ' + all.length + ' dok. vienu PIN', function () {
        return usb.signBatch({ digests: all.map(function (entry) { return hexToBase64(entry.hash); }), hashAlgorithm: 'SHA-256' });
      }, function (value) { return signatureLines(value).concat(['Parašų: ' + (value.signatures || []).length]); });
    });
    on('usb-authenticate', function () {
      return run('Prisijungimas', function () {
        return usb.authenticate({ challenge: randomBase64(32) });
      }, function (value) { return signatureLines(value); });
    });
  }

  function setStatus(text) {
    document.getElementById('usb-status').textContent = text;
  }

  function on(id, action) {
    var element = document.getElementById(id);
    element.addEventListener('click', function () {
      element.disabled = true;
      Promise.resolve().then(action).then(function () { element.disabled = false; });
    });
  }

  wire();
})();
