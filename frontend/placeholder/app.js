(function () {
  const status = document.getElementById('status');
  bridge.on('status', (state, message) => { status.textContent = message; status.dataset.state = state; });
  bridge.call('GetVersion').then((v) => { document.getElementById('version').textContent = v; });
  bridge.call('GetPlatform').then((p) => { document.getElementById('platform').textContent = p; });
  bridge.call('GetTheme').then((t) => { document.body.dataset.theme = t; status.textContent = status.textContent === 'Connecting…' ? 'Ready' : status.textContent; });
})();
