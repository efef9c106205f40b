(function () {
  try {
    var transparent = document.getElementById("tavrinmfa-transparent-background-style");
    if (transparent && transparent.parentNode) {
      transparent.parentNode.removeChild(transparent);
    }
    var styleId = "tavrinmfa-gray-background-style";
    if (!document.getElementById(styleId)) {
      var style = document.createElement("style");
      style.id = styleId;
      style.textContent = "html, body { background: #d0d0d0 !important; background-color: #d0d0d0 !important; }";
      (document.head || document.documentElement).appendChild(style);
    }
    [document.documentElement, document.body].forEach(function (element) {
      if (element && element.style) {
        element.style.setProperty("background", "#d0d0d0", "important");
        element.style.setProperty("background-color", "#d0d0d0", "important");
      }
    });
    return "ok";
  } catch (e) {
    return "error:" + String(e);
  }
})();
