(function () {
  try {
    var styleId = "tavrinmfa-transparent-background-style";
    if (!document.getElementById(styleId)) {
      var style = document.createElement("style");
      style.id = styleId;
      style.textContent =
        "html, body { background: transparent !important; background-color: transparent !important; }";
      (document.head || document.documentElement).appendChild(style);
    }
    [document.documentElement, document.body].forEach(function (element) {
      if (element && element.style) {
        element.style.setProperty("background", "transparent", "important");
        element.style.setProperty("background-color", "transparent", "important");
      }
    });
  } catch (e) {
  }
})();
