// Loaded before the entry module: shows a card in the boot fallback when the page cannot start, so a broken
// asset or a script error never leaves a blank window.
(function () {
  window.__medicalBootProbeLoaded = true;

  function escapeHtml(text) {
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function show(title, detail, isError) {
    if (window.__medicalBootRendered) return;
    var host = document.getElementById('boot-fallback');
    if (!host) return;
    // The entry's own failure card, once shown, stays: it carries the error to report.
    if (host.querySelector('[data-boot-error="1"]')) return;
    var color = isError ? ' style="color:#c62828"' : '';
    host.innerHTML =
      '<div class="wl-boot-card" data-boot-diagnostics="1"><div class="wl-boot-title"' + color + '>' +
      escapeHtml(title) + '</div><div class="wl-boot-detail">' +
      escapeHtml(detail || '正在加载界面，请稍等。') + '</div></div>';
  }
  window.__medicalBootShow = show;

  window.addEventListener(
    'error',
    function (event) {
      var target = event.target;
      if (target && (target.tagName === 'SCRIPT' || target.tagName === 'LINK')) {
        show('界面资源加载失败', target.src || target.href || target.outerHTML, true);
        return;
      }
      if (event.message) show('界面脚本错误', event.message, true);
    },
    true
  );
  window.addEventListener('unhandledrejection', function (event) {
    var reason = event.reason;
    show('界面脚本错误', reason && reason.message ? reason.message : String(reason), true);
  });

  setTimeout(function () {
    if (window.__medicalBootRendered) return;
    show('界面启动仍在等待', '当前阶段：' + (window.__medicalBootStage || '入口脚本未开始执行'), true);
  }, 7000);
})();
