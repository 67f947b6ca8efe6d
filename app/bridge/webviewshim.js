// window.chrome.webview for pages in the embedded browser: postMessage() sends the message as
// JSON text to the desktop over the web channel, and the desktop's replies arrive as "message"
// events whose data is the parsed JSON. Only the top document talks to the desktop; in frames
// the object exists but stays silent, so scripts written for it run unchanged everywhere.
// The desktop bridge's own script takes the replies through a handler of its own: making and
// dispatching a DOM event was most of what a bridge call cost beyond the channel itself, so
// the event is made only once a page script listens for it.
(function () {
  "use strict";
  var isTopDocument = window.top === window;
  if (!isTopDocument) {
    // A frame of another origin than the top document opens no windows: its popup would look
    // like the application's own.
    var foreignToTop = false;
    try {
      void window.top.location.href;
    } catch (e) {
      foreignToTop = true;
    }
    if (foreignToTop) {
      window.open = function () { return null; };
    }
  }
  if (window.chrome && window.chrome.webview) {
    return;
  }
  var events = new EventTarget();
  var pageListens = false;
  var bridgeHandler = null;
  var endpoint = null;
  var outbox = [];

  var MAX_MESSAGE_CHARS = 16 * 1024 * 1024;

  function deliver(data) {
    if (bridgeHandler) {
      bridgeHandler(data);
    }
    if (pageListens) {
      events.dispatchEvent(new MessageEvent("message", { data: data }));
    }
  }

  function parse(json) {
    try {
      return JSON.parse(json);
    } catch (e) {
      return undefined;
    }
  }

  // A later reply of the desktop: one message.
  function receive(json) {
    var data = parse(json);
    if (data !== undefined) {
      deliver(data);
    }
  }

  // Replies the desktop gave while handling the message come back with the call itself.
  function receiveImmediate(json) {
    var replies = json ? parse(json) : undefined;
    if (Array.isArray(replies)) {
      replies.forEach(deliver);
    }
  }

  function send(json) {
    if (endpoint) {
      endpoint.postMessage(json, receiveImmediate);
    } else {
      outbox.push(json);
    }
  }

  var webview = {
    postMessage: function (message) {
      if (!isTopDocument) {
        return;
      }
      var json = JSON.stringify(message);
      if (typeof json !== "string") {
        return;
      }
      if (json.length > MAX_MESSAGE_CHARS) {
        // The desktop refuses it unread; the caller learns why at once.
        if (message && typeof message.id === "string") {
          deliver({ orvaneSignBridgeResult: true, id: message.id, result: { ok: false, error: {
            code: "ORVANE_SIGN_BRIDGE_MESSAGE_TOO_LARGE", message: "Bridge message exceeds 16 MiB." } } });
        }
        return;
      }
      send(json);
    },
    addEventListener: function (type, listener, options) {
      if (type === "message") {
        pageListens = true;
      }
      events.addEventListener(type, listener, options);
    },
    removeEventListener: function (type, listener, options) {
      events.removeEventListener(type, listener, options);
    }
  };
  // Taken once, by the bridge's script, which runs before any page script; it sees no more
  // than a "message" listener would.
  Object.defineProperty(webview, "__orvaneBridgeReplies", {
    value: function (handler) {
      if (!bridgeHandler && typeof handler === "function") {
        bridgeHandler = handler;
      }
    }
  });
  Object.freeze(webview);

  if (!window.chrome) {
    window.chrome = {};
  }
  Object.defineProperty(window.chrome, "webview", { value: webview, enumerable: true });

  if (!isTopDocument || typeof qt === "undefined" || !qt.webChannelTransport || typeof QWebChannel !== "function") {
    return;
  }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var bridgeEndpoint = channel.objects.orvaneBridgeEndpoint;
    if (!bridgeEndpoint) {
      return;
    }
    bridgeEndpoint.hostMessage.connect(receive);
    endpoint = bridgeEndpoint;
    var queued = outbox;
    outbox = [];
    queued.forEach(send);
  });
})();
