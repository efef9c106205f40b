(function (token) {
  "use strict";
  try {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers.tavrinMFANative;
    if (!handler) {
      return;
    }
    // Bound now, before any page script runs: later changes to the handler or to the prototypes cannot
    // see what is posted. The token lives in this closure only; sub-frames reach the handler too, but
    // their messages carry no token and are dropped.
    var send = handler.postMessage.bind(handler);
    var nextFrame = typeof window.requestAnimationFrame === "function" ? window.requestAnimationFrame.bind(window) : null;
    // Literals only: an assignment could run a setter the page put on Object.prototype.
    var post = function (type, values) {
      var message = values ? { type: type, values: values, token: token } : { type: type, token: token };
      try {
        send(message);
      } catch (e) {
      }
    };
    var bridge = {
      reportPromptBounds: function (left, top, width, height, viewportWidth, viewportHeight) {
        post("bounds", [left, top, width, height, viewportWidth, viewportHeight]);
      }
    };
    Object.defineProperty(window, "tavrinMFANative", {
      value: Object.freeze(bridge),
      writable: false,
      configurable: false,
      enumerable: false
    });
    window.close = function () {
      post("close");
    };
    if (nextFrame) {
      nextFrame(function () {
        nextFrame(function () {
          post("frame");
        });
      });
    }
  } catch (e) {
  }
})("@TAVRIN_MFA_BRIDGE_TOKEN@");
