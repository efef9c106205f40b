(function () {
  try {
    var previous = window.__tavrinMFAPromptBoundsObserver;
    if (previous && typeof previous.cleanup === "function") {
      previous.cleanup();
    }

    var bridge = window.tavrinMFANative;
    if (!bridge || typeof bridge.reportPromptBounds !== "function") {
      return "missing-bridge";
    }

    var selectors = [
      "[data-tavrin-mfa-prompt]",
      "[data-tavrin-prompt]",
      "#tavrin-mfa-prompt",
      "#tavrinMfaPrompt",
      ".tavrin-mfa-prompt",
      ".tavrin-prompt",
      ".authentication-container",
      ".prompt-container",
      "main",
      "#app",
      ".container"
    ];

    var number = function (value) {
      return typeof value === "number" && isFinite(value) ? value : 0;
    };

    var isVisible = function (element) {
      if (!element || !element.isConnected) {
        return false;
      }
      var style = window.getComputedStyle(element);
      if (!style || style.display === "none" || style.visibility === "hidden") {
        return false;
      }
      var opacity = parseFloat(style.opacity === "" ? "1" : style.opacity);
      if (!(opacity > 0)) {
        return false;
      }
      var rect = element.getBoundingClientRect();
      return rect.width >= 240 && rect.height >= 180;
    };

    var hasPaintedBackground = function (element) {
      var style = window.getComputedStyle(element);
      var color = style ? style.backgroundColor : "";
      return !!color && color !== "transparent" && color !== "rgba(0, 0, 0, 0)";
    };

    var score = function (element, preferred) {
      if (!isVisible(element)) {
        return -1;
      }
      var viewportWidth = Math.max(window.innerWidth, 1);
      var viewportHeight = Math.max(window.innerHeight, 1);
      var rect = element.getBoundingClientRect();
      if (rect.width >= viewportWidth * 0.98 && rect.height >= viewportHeight * 0.98) {
        return -1;
      }
      var dx = Math.abs(rect.left + rect.width / 2 - viewportWidth / 2) / viewportWidth;
      var dy = Math.abs(rect.top + rect.height / 2 - viewportHeight / 2) / viewportHeight;
      var value = rect.width * rect.height * (1 - Math.min((dx + dy) * 0.25, 0.6));
      if (hasPaintedBackground(element)) {
        value *= 3;
      }
      if (preferred) {
        value *= 1.5;
      }
      return value;
    };

    var choosePrompt = function () {
      var seen = new Set();
      var best = null;
      var bestScore = -1;
      var consider = function (element, preferred) {
        if (seen.has(element)) {
          return;
        }
        seen.add(element);
        var value = score(element, preferred);
        if (value > bestScore) {
          best = element;
          bestScore = value;
        }
      };
      selectors.forEach(function (selector) {
        var matches = document.querySelectorAll(selector);
        for (var i = 0; i < matches.length; i++) {
          consider(matches[i], true);
        }
      });
      if (document.body) {
        var all = document.body.querySelectorAll("*");
        for (var j = 0; j < all.length; j++) {
          if (!seen.has(all[j]) && hasPaintedBackground(all[j])) {
            consider(all[j], false);
          }
        }
      }
      return best;
    };

    var stopped = false;
    var pending = false;
    var observed = null;
    var resizeObserver = null;
    var mutationObserver = null;

    var observe = function (element) {
      if (element === observed) {
        return;
      }
      if (resizeObserver) {
        resizeObserver.disconnect();
        resizeObserver = null;
      }
      observed = element;
      if (element && typeof window.ResizeObserver === "function") {
        resizeObserver = new window.ResizeObserver(function () {
          schedule();
        });
        resizeObserver.observe(element);
      }
    };

    var report = function () {
      if (stopped) {
        return;
      }
      var prompt = observed && isVisible(observed) ? observed : choosePrompt();
      observe(prompt);
      if (prompt) {
        var rect = prompt.getBoundingClientRect();
        bridge.reportPromptBounds(number(rect.left), number(rect.top), number(rect.width), number(rect.height),
                                  number(window.innerWidth), number(window.innerHeight));
      }
    };

    var run = function () {
      pending = false;
      try {
        report();
      } catch (e) {
      }
    };

    var schedule = function () {
      if (stopped || pending) {
        return;
      }
      pending = true;
      if (typeof window.requestAnimationFrame === "function") {
        window.requestAnimationFrame(run);
      } else {
        window.setTimeout(run, 0);
      }
    };

    var cleanup = function () {
      stopped = true;
      window.removeEventListener("resize", schedule);
      if (mutationObserver) {
        mutationObserver.disconnect();
        mutationObserver = null;
      }
      if (resizeObserver) {
        resizeObserver.disconnect();
        resizeObserver = null;
      }
      observed = null;
    };

    window.addEventListener("resize", schedule);
    if (typeof window.MutationObserver === "function" && document.body) {
      mutationObserver = new window.MutationObserver(function () {
        schedule();
      });
      mutationObserver.observe(document.body, { childList: true, subtree: true });
    }
    window.__tavrinMFAPromptBoundsObserver = { cleanup: cleanup, report: schedule };
    schedule();
    window.setTimeout(schedule, 100);
    window.setTimeout(schedule, 350);
    return "installed";
  } catch (e) {
    return "error:" + String(e);
  }
})();
