// Driven by the test: it writes step-N.json beside this page, the page does what it says and
// reports through the window title ("rN ...").
const logLine = (text) => { document.getElementById('log').textContent += text + '\n'; };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const say = (text) => { logLine(text); return window.larkmoor.set_title(text); };

async function step(n) {
  for (;;) {
    try {
      const answer = await fetch('/step-' + n + '.json', {cache: 'no-store'});
      if (answer.ok) return await answer.json();
    } catch (e) {}
    await sleep(150);
  }
}

async function play(id) {
  const video = document.createElement('video');
  video.muted = true;
  video.width = 320;
  video.src = '/api/files/media/' + id;
  document.body.appendChild(video);
  video.play().catch(() => {});
  const started = Date.now();
  let first = null;
  while (Date.now() - started < 60000) {
    if (video.readyState >= 3) {
      if (first === null) first = video.currentTime;
      else if (video.currentTime > first) return 'playing';
    }
    await sleep(100);
  }
  return 'stuck readyState=' + video.readyState + ' currentTime=' + video.currentTime +
         ' error=' + (video.error ? video.error.code : 'none');
}

async function run() {
  if (!window.larkmoor) { document.title = 'no bridge'; return; }
  // A page loaded again in the same window (after its web process ended) says so.
  const loads = Number(sessionStorage.getItem('loads') || '0') + 1;
  sessionStorage.setItem('loads', String(loads));
  // An API call from the page: it got past the access gate without anybody typing the token.
  const api = await fetch('/api/settings').then((r) => r.status, () => 'failed');
  await say('r0 ' + (loads === 1 ? 'loaded ' : 'reloaded ') + location.href + ' api ' + api);
  for (let n = 1; ; n++) {
    const todo = await step(n);
    if (todo.do === 'folder') {
      await say('r' + n + ' folder ' + JSON.stringify(await window.larkmoor.open_folder_dialog()));
    } else if (todo.do === 'files') {
      await say('r' + n + ' files ' + JSON.stringify(await window.larkmoor.open_file_dialog()));
    } else if (todo.do === 'outside') {
      const frame = document.createElement('iframe');
      frame.src = todo.origin + '/foreign.html';
      document.body.appendChild(frame);
      const link = document.createElement('a');
      link.href = todo.origin + '/elsewhere.html';
      document.body.appendChild(link);
      link.click();
      await sleep(1500);
      await say('r' + n + ' still here ' + location.href);
    } else if (todo.do === 'play') {
      const results = [];
      for (const id of todo.ids) results.push(id + ':' + await play(id));
      await say('r' + n + ' ' + results.join(' '));
    } else {
      return;
    }
  }
}
run();
