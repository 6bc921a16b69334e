// Served from another origin: it must find no bridge, and must not even be loaded in the window.
if (window.larkmoor) window.larkmoor.set_title('FOREIGN saw the bridge');
try {
  window.webkit.messageHandlers.larkmoor.postMessage(JSON.stringify({method: 'set_title', args: ['FOREIGN posted']}));
} catch (e) {}
