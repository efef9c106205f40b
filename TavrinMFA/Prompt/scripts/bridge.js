(function () {
  try {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers.tavrinMFANative;
    if (!handler) {
      return;
    }
    var post = function (message) {
      try {
        handler.postMessage(message);
      } catch (e) {
      }
    };
    var bridge = {
      reportPromptBounds: function (left, top, width, height, viewportWidth, viewportHeight) {
        post({ type: "bounds", values: [left, top, width, height, viewportWidth, viewportHeight] });
      }
    };
    Object.defineProperty(window, "tavrinMFANative", {
      value: Object.freeze(bridge),
      writable: false,
      configurable: false,
      enumerable: false
    });
    window.close = function () {
      post({ type: "close" });
    };
    if (typeof window.requestAnimationFrame === "function") {
      window.requestAnimationFrame(function () {
        window.requestAnimationFrame(function () {
          post({ type: "frame" });
        });
      });
    }
  } catch (e) {
  }
})();
