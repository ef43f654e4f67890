// The page side of the native bridge. A page calls a plugin with
//   kuile.exec(success, failure, service, action, [arguments...]);
// which sends [callbackId, service, action, arguments] to native as JSON text. Native answers by
// evaluating kuile.nativeResult({callbackId, status: "OK" | "ERROR" | "NO_RESULT", message,
// keepCallback}), and fires page events ("resign", "pause", "resume", "active") with
// kuile.fireEvent(name), which the page hears as document events of that name.
//
// Call ids are the service and a number counted on from a random start, so a page loaded anew
// does not reuse the ids of the page before it (but for a chance in a billion): an answer still on
// its way to that page, which native drops once it knows the page is gone, is not taken for one of
// this page's.
(function () {
  "use strict";
  var callbacks = {};
  var next = Math.floor(Math.random() * 1000000000) + 1;

  function post(text) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.kuile) {
      handlers.kuile.postMessage(text);
    } else if (window.kuileNative && window.kuileNative.postMessage) {
      window.kuileNative.postMessage(text);
    } else if (window.console) {
      console.log("kuile bridge: no native side for " + text);
    }
  }

  window.kuile = {
    exec: function (success, failure, service, action, args) {
      var id = service + next++;
      if (typeof success === "function" || typeof failure === "function") {
        callbacks[id] = { success: success, failure: failure };
      }
      post(JSON.stringify([id, service, action, args || []]));
      return id;
    },

    nativeResult: function (result) {
      var entry = callbacks[result.callbackId];
      if (!entry) return;
      if (!result.keepCallback) delete callbacks[result.callbackId];
      if (result.status === "OK" && entry.success) entry.success(result.message);
      else if (result.status === "ERROR" && entry.failure) entry.failure(result.message);
    },

    fireEvent: function (name) {
      var event = document.createEvent("Event");
      event.initEvent(name, false, false);
      document.dispatchEvent(event);
    }
  };
})();
