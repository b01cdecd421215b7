// Start-up script: runs before the application bundle, publishes the start-up state,
// picks the start-up screen's language, wires its title bar and reveals the window once.
(function () {
  "use strict";

  var screen = document.getElementById("tellan-startup-boot");
  if (!screen) return;

  var LANGUAGE_KEY = "tellan-agent-language-v1";
  var LEAVE_MS = 180;
  var REVEAL_TIMEOUT_MS = 80;

  function invoke(command, args) {
    try {
      var ipc = window.__TELLAN_IPC__;
      if (!ipc || typeof ipc.invoke !== "function") return Promise.resolve();
      return Promise.resolve(ipc.invoke(command, args)).catch(function () {});
    } catch (error) {
      return Promise.resolve();
    }
  }

  function windowOperation(name) {
    return invoke("plugin:window|" + name, { label: "main" });
  }

  function prefersReducedMotion() {
    try {
      return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
    } catch (error) {
      return false;
    }
  }

  var settleReady;
  var state = {
    ready: new Promise(function (resolve) {
      settleReady = resolve;
    }),
    startedAt: 0,
    finish: finish,
  };
  var leaving = null;
  var observer = null;

  function finish() {
    if (leaving) return leaving;
    leaving = new Promise(function (resolve) {
      screen.classList.add("startup-boot--leaving");
      window.setTimeout(function () {
        if (screen.parentNode) screen.parentNode.removeChild(screen);
        if (observer) observer.disconnect();
        resolve();
      }, prefersReducedMotion() ? 0 : LEAVE_MS);
    });
    return leaving;
  }

  window.__TELLAN_STARTUP__ = state;

  // Language: the saved interface language, else the web view's own.
  try {
    var saved = null;
    var text = window.localStorage.getItem(LANGUAGE_KEY);
    if (text) saved = JSON.parse(text);
    var language = saved && typeof saved === "object" ? saved.language : undefined;
    var viewLanguage = String(window.navigator.language || "");
    var english = language === "en" || (language !== "zh-CN" && viewLanguage.toLowerCase().indexOf("zh") !== 0);
    if (english) {
      var texts = screen.querySelectorAll("[data-startup-text]");
      for (var i = 0; i < texts.length; i++) {
        var replacement = texts[i].getAttribute("data-en");
        if (replacement !== null) texts[i].textContent = replacement;
      }
      screen.setAttribute("lang", "en");
    }
  } catch (error) {
    // the Chinese texts stay
  }

  // Title bar: its buttons, and dragging from anywhere else on it.
  try {
    var buttons = screen.querySelectorAll("[data-boot-window]");
    for (var b = 0; b < buttons.length; b++) {
      buttons[b].addEventListener("click", function (event) {
        windowOperation(event.currentTarget.getAttribute("data-boot-window"));
      });
    }
    var titlebar = screen.querySelector(".startup-boot-titlebar");
    if (titlebar) {
      titlebar.addEventListener("mousedown", function (event) {
        if (event.button !== 0) return;
        if (event.target && event.target.closest && event.target.closest("button")) return;
        windowOperation("start_dragging");
      });
    }
  } catch (error) {
    // the screen still shows
  }

  // The recovery screen replaces the start-up screen at once.
  try {
    var root = document.getElementById("root");
    if (root && typeof window.MutationObserver === "function") {
      observer = new window.MutationObserver(function (records) {
        for (var r = 0; r < records.length; r++) {
          var added = records[r].addedNodes;
          for (var n = 0; n < added.length; n++) {
            var node = added[n];
            if (node.nodeType !== 1) continue;
            if (node.classList.contains("local-state-recovery") || node.querySelector(".local-state-recovery")) {
              finish();
              return;
            }
          }
        }
      });
      observer.observe(root, { childList: true, subtree: true });
    }
  } catch (error) {
    observer = null;
  }

  // Reveal once: on the second animation frame or after 80 ms, whichever comes first.
  // A hidden web view may deliver no frames at all, hence the timeout.
  var revealed = false;
  function reveal() {
    if (revealed) return;
    revealed = true;
    invoke("desktop_boot_ready", {}).then(function () {
      state.startedAt = window.performance.now();
      settleReady();
    });
  }
  window.setTimeout(reveal, REVEAL_TIMEOUT_MS);
  try {
    window.requestAnimationFrame(function () {
      window.requestAnimationFrame(reveal);
    });
  } catch (error) {
    // the timeout reveals
  }
})();
