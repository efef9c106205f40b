(function () {
  try {
    var observer = window.__tavrinMFAPromptBoundsObserver;
    if (observer && typeof observer.report === "function") {
      observer.report();
    }
  } catch (e) {
  }
})();
