// The operator console: one WebSocket to rover-console, which relays the
// rover's control and management channels. A message in either direction is
// "<channel> <json>"; the relay adds "link {...}" (which rover channels are
// connected, and how many more rovers besides), "relay {...}" (its own
// errors and notices) and "second-<channel> <message>" (what a second rover
// on a channel says: shown in the log, never taken as the rover's). Everything the rover says is
// shown as text (textContent), never as markup, and a message that cannot be
// understood goes to the log.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const el = (tag, props, ...kids) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'text') e.textContent = v;
      else if (k === 'class') e.className = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
    e.append(...kids);
    return e;
  };
  const text = (id, value, cls) => {
    const e = $(id);
    e.textContent = value;
    if (cls !== undefined) e.className = cls;
  };
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

  const st = {
    ws: null, prefix: Math.random().toString(36).slice(2, 7), seq: 0, pending: new Map(),
    hello: null, mgmt: null, config: null, lastFrame: 0, latency: null,
    link: { control: false, management: false }, others: { control: 0, management: 0 }, confirm: null, servo: null,
  };

  // ---- log ----
  function log(kind, message, cls, ts) {
    const list = $('log');
    const when = new Date(ts || Date.now());
    list.prepend(el('li', { class: cls || '' },
      el('time', { text: when.toLocaleTimeString() }), el('span', { class: 'kind', text: kind }), message));
    while (list.childElementCount > 300) list.lastElementChild.remove();
  }
  const short = (v) => { const s = typeof v === 'string' ? v : JSON.stringify(v); return s.length > 300 ? s.slice(0, 300) + '…' : s; };

  // ---- link ----
  function connect() {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/console');
    st.ws = ws;
    ws.onopen = () => { $('link-relay').classList.add('up'); log('page', 'connected to rover-console'); };
    ws.onclose = () => {
      $('link-relay').classList.remove('up');
      if (st.ws === ws) { st.ws = null; setTimeout(connect, 1000); }
    };
    ws.onmessage = (e) => {
      const data = String(e.data);
      const space = data.indexOf(' ');
      const channel = space < 0 ? data : data.slice(0, space);
      if (channel.startsWith('second-')) return log(channel, 'from a second rover (not the one commanded): ' + short(data.slice(space + 1)), 'alert');
      let msg;
      try { msg = JSON.parse(data.slice(space + 1)); } catch (err) {
        return log(channel, 'malformed message: ' + short(data), 'error');
      }
      try {
        if (!isObject(msg)) throw new Error('not a JSON object');
        if (channel === 'control') onControl(msg);
        else if (channel === 'management') onManagement(msg);
        else if (channel === 'link') onLink(msg);
        else if (channel === 'relay' && typeof msg.notice === 'string') log('relay', msg.notice, 'alert');
        else if (channel === 'relay') log('relay', short(msg.error), 'error');
        else throw new Error('unknown channel');
      } catch (err) {
        log(channel, 'unexpected message (' + err.message + '): ' + short(data), 'error');
      }
    };
  }

  function onLink(msg) {
    const others = isObject(msg.others) ? msg.others : {};
    for (const ch of ['control', 'management']) {
      st.link[ch] = msg[ch] === true;
      st.others[ch] = num(others[ch]) || 0;
      $('link-' + ch).classList.toggle('up', st.link[ch]);
    }
    // What the page shows of a rover that went is only the last known.
    if (!st.link.control && st.hello) text('rover-description', 'disconnected; last known as shown');
    health();
  }

  // Sends one command and returns its id; the acknowledgement is matched by it.
  function send(channel, type, payload, quiet) {
    if (!st.ws || st.ws.readyState !== WebSocket.OPEN) { log('page', 'not connected: ' + type + ' not sent', 'error'); return null; }
    const id = st.prefix + '-' + (++st.seq);
    st.pending.set(id, { type, t: performance.now(), quiet });
    st.ws.send(channel + ' ' + JSON.stringify(Object.assign({ type, id }, payload)));
    if (!quiet) log(channel, 'sent ' + type + ' ' + id);
    return id;
  }
  const control = (type, payload, quiet) => send('control', type, payload, quiet);

  function onAck(channel, msg) {
    const p = st.pending.get(msg.id);
    st.pending.delete(msg.id);
    if (p) st.latency = performance.now() - p.t;
    const ok = msg.status === 'ok';
    if (ok && p && p.quiet) return;
    log(channel, 'ack ' + (p ? p.type + ' ' : '') + String(msg.id) + ': ' + String(msg.status) +
      (msg.error ? ' (' + String(msg.error) + ')' : ''), ok ? '' : 'error');
    if (channel === 'management') text('config-status', 'last management ack: ' + String(msg.status) + (msg.error ? ': ' + String(msg.error) : ''), ok ? 'hint' : 'urgent');
  }

  // ---- control channel ----
  function onControl(msg) {
    switch (msg.type) {
      case 'hello': return onHello(msg);
      case 'sensor': return onSensor(msg);
      case 'roverState': return onState(msg.state);
      case 'ack': return onAck('control', msg);
      default: throw new Error('unknown type');
    }
  }

  function onHello(h) {
    st.hello = h;
    text('rover-name', typeof h.name === 'string' && h.name ? h.name : 'rover');
    text('rover-description', typeof h.description === 'string' ? h.description : '');
    const max = num(h.maxWheelSpeed) || 500;
    const speed = $('speed');
    speed.max = String(max);
    if (Number(speed.value) > max) speed.value = String(max);
    text('max-speed', String(max));
    text('speed-value', speed.value);
    const servo = isObject(h.cameraServo) && h.cameraServo.enabled === true ? h.cameraServo : null;
    st.servo = servo;
    const angle = $('servo-angle');
    angle.disabled = !servo;
    if (servo) {
      angle.min = String(num(servo.minAngle) ?? -90);
      angle.max = String(num(servo.maxAngle) ?? 90);
      angle.value = String(num(servo.homeAngle) ?? 0);
      text('servo-value', angle.value);
    }
    text('state-servo', servo ? 'at ' + angle.value + '° (commanded)' : 'absent');
    $('horn').disabled = !(isObject(h.horn) && h.horn.enabled === true);
    buildPeripherals(Array.isArray(h.peripherals) ? h.peripherals : []);
    log('control', 'hello from ' + String(h.name));
  }

  function onState(s) {
    if (!isObject(s)) throw new Error('state is not an object');
    for (const name of ['headlight', 'laser']) {
      const on = s[name + 'On'];
      text('state-' + name, on === null || on === undefined ? 'absent' : on ? 'on' : 'off');
      $(name).classList.toggle('on', on === true);
      $(name).disabled = on === null || on === undefined;
    }
  }

  // Open Interface sensor packets: data sizes of 7..58 and the groups that
  // stand for ranges of them.
  const SIZES = [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 1, 2, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1];
  const GROUPS = { 0: [7, 26], 1: [7, 16], 2: [17, 20], 3: [21, 26], 4: [27, 34], 5: [35, 42], 6: [7, 42],
    100: [7, 58], 101: [43, 58], 106: [46, 51], 107: [54, 58] };
  const SIGNED = new Set([19, 20, 23, 24, 39, 40, 41, 42, 43, 44]);

  function decodeFrame(b64) {
    const raw = atob(b64);
    const b = Uint8Array.from(raw, (c) => c.charCodeAt(0));
    if (b.length < 3 || b[0] !== 19 || b[1] + 3 !== b.length) throw new Error('not a sensor frame');
    if (b.reduce((a, x) => a + x, 0) % 256 !== 0) throw new Error('checksum');
    const v = {};
    let i = 2;
    const end = 2 + b[1];
    const single = (id) => {
      const size = SIZES[id - 7];
      if (i + size > end) throw new Error('packet ' + id + ' runs past the frame');
      let x = size === 1 ? b[i] : (b[i] << 8) | b[i + 1];
      if (SIGNED.has(id)) x = size === 1 ? (x << 24) >> 24 : (x << 16) >> 16;
      v[id] = x;
      i += size;
    };
    while (i < end) {
      const id = b[i++];
      if (GROUPS[id]) for (let p = GROUPS[id][0]; p <= GROUPS[id][1]; p++) single(p);
      else if (id >= 7 && id <= 58) single(id);
      else throw new Error('unknown packet ' + id);
    }
    return v;
  }

  const CHARGING = ['not charging', 'reconditioning', 'full charging', 'trickle charging', 'waiting', 'charging fault'];
  const MODES = ['off', 'passive', 'safe', 'full'];
  const flags = (x, names) => names.filter((_, i) => x & (1 << i)).join(', ') || 'none';

  function onSensor(msg) {
    if (typeof msg.data !== 'string') throw new Error('sensor data is not text');
    let v;
    try { v = decodeFrame(msg.data); } catch (err) {
      // Frames come 20 a second: one line per 10 s is enough.
      if (Date.now() - (st.badFrame || 0) > 10000) { st.badFrame = Date.now(); log('control', 'sensor frame not decoded: ' + err.message, 'error'); }
      return;
    }
    st.lastFrame = Date.now();
    if (v[25] !== undefined && v[26] !== undefined) {
      const pct = v[26] > 0 ? Math.round((100 * v[25]) / v[26]) : 0;
      const t = isObject(st.hello) && isObject(st.hello.battery) ? st.hello.battery : {};
      let level = '';
      if (num(t.urgent) !== null && v[25] < t.urgent) level = 'urgent';
      else if (num(t.warn) !== null && v[25] < t.warn) level = 'warn';
      const word = level ? ' ' + level : num(t.full) !== null && v[25] >= t.full ? ' full' : '';
      text('battery', pct + '% (' + v[25] + ' / ' + v[26] + ' mAh)' + word, level);
      $('battery-bar').style.width = Math.min(100, pct) + '%';
      $('battery-bar').className = level;
    }
    if (v[22] !== undefined) text('voltage', (v[22] / 1000).toFixed(2) + ' V');
    if (v[23] !== undefined) text('current', v[23] + ' mA');
    if (v[24] !== undefined) text('temperature', v[24] + ' °C');
    if (v[21] !== undefined) text('charging', CHARGING[v[21]] || 'state ' + v[21], v[21] === 5 ? 'urgent' : '');
    if (v[34] !== undefined) text('sources', flags(v[34], ['internal charger', 'home base']));
    if (v[7] !== undefined) {
      text('bumps', flags(v[7], ['right', 'left']), v[7] & 3 ? 'warn' : '');
      text('drops', flags(v[7] >> 2, ['right', 'left']), v[7] & 12 ? 'urgent' : '');
    }
    if (v[9] !== undefined) {
      const cliffs = [[9, 'left'], [10, 'front left'], [11, 'front right'], [12, 'right']].filter(([id]) => v[id]).map(([, n]) => n);
      text('cliffs', cliffs.join(', ') || 'none', cliffs.length ? 'urgent' : '');
    }
    if (v[35] !== undefined) text('oi-mode', MODES[v[35]] || 'mode ' + v[35]);
  }

  // ---- management channel ----
  function onManagement(msg) {
    if (msg.type === 'hello') return onManagementHello(msg);
    switch (msg.type) {
      case 'event': return onEvent(msg);
      case 'hostStats': return onStats(msg.stats);
      case 'updateStatus': return showUpdate(msg.status);
      case 'ack': return onAck('management', msg);
      default: throw new Error('unknown type');
    }
  }

  function onManagementHello(h) {
    st.mgmt = h;
    if (!isObject(h.config)) throw new Error('hello without a configuration');
    st.config = JSON.parse(JSON.stringify(h.config));
    renderConfig();
    text('config-status', 'configuration of ' + String(h.name) + ' as the rover announced it', 'hint');
    if (isObject(h.mediaStatus)) for (const [cat, s] of Object.entries(h.mediaStatus)) mediaBox(cat).status.textContent = String(s);
    showUpdate(h.updateStatus);
    log('management', 'hello from ' + String(h.name));
  }

  function showUpdate(s) {
    if (s === null || s === undefined) return text('update-status', 'none');
    const state = isObject(s) ? String(s.state) + (num(s.progress) !== null ? ' ' + s.progress + '%' : '') +
      (s.error ? ' (' + String(s.error) + ')' : '') : short(s);
    text('update-status', state, isObject(s) && s.state === 'failed' ? 'urgent' : '');
  }

  function onEvent(m) {
    const name = String(m.event);
    const data = isObject(m.data) ? m.data : {};
    const ts = num(m.ts) || Date.now();
    const cat = typeof data.category === 'string' ? data.category : null;
    if (name === 'media.status' && cat) mediaBox(cat).status.textContent = String(data.message);
    if (name === 'media.output' && cat) {
      const pre = mediaBox(cat).output;
      pre.textContent = (pre.textContent + String(data.message)).slice(-4096);
      pre.scrollTop = pre.scrollHeight;
      return;
    }
    const alert = name === 'daemon.notice' || /Failed|error/i.test(name);
    const detail = name === 'daemon.notice' && typeof data.message === 'string' ? data.message : Object.keys(data).length ? short(data) : '';
    log('event', name + (detail ? ': ' + detail : ''), alert ? 'alert' : '', ts);
  }

  const media = {};
  function mediaBox(cat) {
    if (!media[cat]) {
      const status = el('span', { text: '?' });
      const output = el('pre', {});
      $('media').append(el('div', { class: 'media' }, el('b', { text: cat }), ': ', status, output));
      media[cat] = { status, output };
    }
    return media[cat];
  }

  // ---- host statistics plots ----
  const SERIES = [
    ['cpu temperature', (s) => s.cpuTempC, '°C'], ['cpu', (s) => s.cpuUsedPct, '%'],
    ['memory', (s) => s.memoryUsedPct, '%'], ['wi-fi signal', (s) => s.wifi && s.wifi.signalDbm, 'dBm'],
    ['download', (s) => s.wifi && s.wifi.downloadMbps, 'Mbit/s'], ['upload', (s) => s.wifi && s.wifi.uploadMbps, 'Mbit/s'],
  ];
  const plots = SERIES.map(([name, pick, unit]) => {
    const value = el('b', { text: '—' });
    const canvas = el('canvas', { width: '150', height: '40' });
    $('plots').append(el('div', { class: 'plot' }, name + ' ', value, ' ' + unit, canvas));
    return { pick, value, canvas, points: [] };
  });
  function onStats(s) {
    if (!isObject(s)) throw new Error('stats is not an object');
    for (const p of plots) {
      const v = num(p.pick(s));
      p.value.textContent = v === null ? '—' : String(v);
      p.points.push(v);
      if (p.points.length > 120) p.points.shift();
      const ctx = p.canvas.getContext('2d');
      const { width: w, height: h } = p.canvas;
      ctx.clearRect(0, 0, w, h);
      const known = p.points.filter((x) => x !== null);
      if (!known.length) continue;
      const lo = Math.min(...known), hi = Math.max(...known), span = hi - lo || 1;
      ctx.strokeStyle = '#2e7d4f';
      ctx.beginPath();
      p.points.forEach((x, i) => {
        if (x === null) return;
        const px = (i / 119) * w, py = h - 3 - ((x - lo) / span) * (h - 6);
        i && p.points[i - 1] !== null ? ctx.lineTo(px, py) : ctx.moveTo(px, py);
      });
      ctx.stroke();
    }
  }

  // The link's health: the last frame's age and the last acknowledgement's
  // latency; a warning when frames stop while the control link is up, or
  // when a second rover is connected on a channel.
  function health() {
    const ageMs = st.lastFrame ? Date.now() - st.lastFrame : null;
    const age = ageMs === null ? 'none yet' : (ageMs / 1000).toFixed(1) + ' s ago';
    const lat = st.latency === null ? '—' : st.latency.toFixed(0) + ' ms';
    const stale = st.link.control && (ageMs === null || ageMs > 1000);
    text('link-health', 'last frame ' + age + ' · ack latency ' + lat, stale ? 'urgent' : '');
    const warnings = [];
    if (stale) warnings.push('no sensor frame for ' + (ageMs === null ? 'a while' : age.replace(' ago', '')));
    for (const ch of ['control', 'management'])
      if (st.others[ch]) warnings.push(st.others[ch] + ' more rover(s) on ' + ch + ': commands still go to the first');
    const w = $('link-warning');
    w.hidden = !warnings.length;
    w.textContent = warnings.join(' · ');
  }
  setInterval(health, 250);

  // ---- drive ----
  const KEYS = { ArrowUp: 'up', KeyW: 'up', ArrowDown: 'down', KeyS: 'down', ArrowLeft: 'left', KeyA: 'left', ArrowRight: 'right', KeyD: 'right' };
  const held = new Set();
  let wheels = [0, 0];
  function drive() {
    const v = Number($('speed').value);
    const max = st.hello ? num(st.hello.maxWheelSpeed) || v : v;
    const fwd = (held.has('up') ? 1 : 0) - (held.has('down') ? 1 : 0);
    const turn = (held.has('right') ? 1 : 0) - (held.has('left') ? 1 : 0);
    let l = fwd * v + turn * v * 0.5, r = fwd * v - turn * v * 0.5;
    const clamp = (x) => Math.round(Math.max(-max, Math.min(max, x)));
    l = clamp(l); r = clamp(r);
    if (l === wheels[0] && r === wheels[1]) return;
    wheels = [l, r];
    text('wheels', l + ' / ' + r);
    control('driveDirect', { driveDirect: { left: l, right: r } }, true);
  }
  const stopAll = () => { held.clear(); document.querySelectorAll('.pad .held').forEach((b) => b.classList.remove('held')); drive(); };
  const typing = (e) => e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement || e.target instanceof HTMLSelectElement;
  document.addEventListener('keydown', (e) => {
    const dir = KEYS[e.code] || KEYS[e.key];
    if (!dir || typing(e)) return;
    e.preventDefault();
    if (!held.has(dir)) { held.add(dir); drive(); }
  });
  document.addEventListener('keyup', (e) => {
    const dir = KEYS[e.code] || KEYS[e.key];
    if (!dir || !held.has(dir)) return;
    held.delete(dir);
    drive();
  });
  window.addEventListener('blur', stopAll);
  document.addEventListener('visibilitychange', () => { if (document.hidden) stopAll(); });
  // Press and hold: `down` on press, `up` once on release, cancel or leave.
  function hold(button, down, up) {
    let pressed = false;
    button.addEventListener('pointerdown', (e) => { e.preventDefault(); if (pressed || button.disabled) return; pressed = true; button.classList.add('held'); down(); });
    const release = () => { if (!pressed) return; pressed = false; button.classList.remove('held'); up(); };
    for (const ev of ['pointerup', 'pointercancel', 'pointerleave']) button.addEventListener(ev, release);
  }
  document.querySelectorAll('.pad [data-dir]').forEach((b) =>
    hold(b, () => { held.add(b.dataset.dir); drive(); }, () => { held.delete(b.dataset.dir); drive(); }));
  $('stop').addEventListener('click', stopAll);
  $('speed').addEventListener('input', () => { text('speed-value', $('speed').value); if (held.size) drive(); });

  // ---- act ----
  hold($('horn'), () => control('horn', { horn: { action: 'on', waveform: $('horn-wave').value, freqs: [440, 554, 659] } }),
    () => control('horn', { horn: { action: 'off' } }));
  for (const name of ['headlight', 'laser']) $(name).addEventListener('click', () => control(name, { [name]: { action: 'toggle' } }));
  $('dock').addEventListener('click', () => control('raw', { raw: btoa(String.fromCharCode(143)) }));
  $('servo-angle').addEventListener('change', () => {
    const a = Number($('servo-angle').value);
    text('servo-value', String(a));
    text('state-servo', 'at ' + a + '° (commanded)');
    control('servo', { servo: { angle: a } });
  });
  for (const [id, sign] of [['nudge-up', 1], ['nudge-down', -1]])
    $(id).addEventListener('click', () => control('servo', { servo: { nudge: sign * ((st.servo && num(st.servo.nudgeDegrees)) || 2) } }));
  $('speech').addEventListener('submit', (e) => {
    e.preventDefault();
    const t = $('tts-text').value.trim();
    if (!t) return;
    const tts = { text: t, speak: true };
    if ($('tts-engine').value) tts.engine = $('tts-engine').value;
    if ($('tts-voice').value.trim()) tts.voice = $('tts-voice').value.trim();
    control('tts', { tts });
  });
  document.querySelectorAll('[data-gain]').forEach((s) =>
    s.addEventListener('change', () => control('audioLevels', { audioLevels: { [s.dataset.gain]: Number(s.value) } })));

  function buildPeripherals(boards) {
    const box = $('peripherals');
    box.replaceChildren();
    if (!boards.length) return box.append(el('p', { class: 'hint', text: 'none announced' }));
    for (const b of boards) {
      if (!isObject(b)) continue;
      const set = (c, value) => control('peripheral', { peripheral: { id: String(b.id), control: String(c.id), value } });
      const fs = el('fieldset', {}, el('legend', { text: String(b.name) + ' (' + String(b.id) + ')' }));
      for (const c of Array.isArray(b.controls) ? b.controls : []) {
        if (!isObject(c)) continue;
        const label = el('label', { class: 'row' }, String(c.name) + ' ');
        if (c.type === 'button' && c.mode === 'momentary') {
          const btn = el('button', { type: 'button', text: 'press' });
          hold(btn, () => set(c, true), () => set(c, false));
          label.append(btn);
        } else if (c.type === 'button') {
          const box2 = el('input', { type: 'checkbox' });
          box2.addEventListener('change', () => set(c, box2.checked));
          label.append(box2);
        } else if (c.type === 'slider' || c.type === 'number') {
          const input = el('input', { type: c.type === 'slider' ? 'range' : 'number', min: String(num(c.min) ?? 0), max: String(num(c.max) ?? 100), step: '1' });
          const out = el('output', { text: input.value });
          input.addEventListener('input', () => { out.textContent = input.value; });
          input.addEventListener('change', () => set(c, Number(input.value)));
          label.append(input, out);
        } else if (c.type === 'text') {
          const input = el('input', { maxlength: String(num(c.maxLength) ?? 64) });
          const btn = el('button', { type: 'button', text: 'set', onclick: () => set(c, input.value) });
          label.append(input, btn);
        } else {
          label.append(el('span', { class: 'hint', text: 'unsupported control type ' + String(c.type) }));
        }
        fs.append(label);
      }
      box.append(fs);
    }
  }

  // ---- manage ----
  function ask(question, action) {
    st.confirm = action;
    text('confirm-text', question + ' ');
    $('confirm').hidden = false;
  }
  $('confirm-yes').addEventListener('click', () => { const a = st.confirm; st.confirm = null; $('confirm').hidden = true; if (a) a(); });
  $('confirm-no').addEventListener('click', () => { st.confirm = null; $('confirm').hidden = true; });

  // Checks a value against the JSON Schema (draft-07) keywords the rover's
  // schema uses; gives the problems as "path: what".
  function validate(schema, value, path, out) {
    if (!isObject(schema)) return out;
    const type = Array.isArray(value) ? 'array' : value === null ? 'null' : typeof value;
    const types = schema.type === undefined ? null : [].concat(schema.type);
    if (types && !types.some((t) => t === type || (t === 'integer' && Number.isInteger(value)) || (t === 'number' && type === 'number'))) {
      out.push(path + ': must be ' + types.join(' or '));
      return out;
    }
    if (Array.isArray(schema.enum) && !schema.enum.some((x) => JSON.stringify(x) === JSON.stringify(value))) out.push(path + ': not one of the allowed values');
    if (type === 'number') {
      if (num(schema.minimum) !== null && value < schema.minimum) out.push(path + ': must be >= ' + schema.minimum);
      if (num(schema.maximum) !== null && value > schema.maximum) out.push(path + ': must be <= ' + schema.maximum);
    }
    if (type === 'string') {
      if (num(schema.minLength) !== null && [...value].length < schema.minLength) out.push(path + ': must not be shorter than ' + schema.minLength);
      if (num(schema.maxLength) !== null && [...value].length > schema.maxLength) out.push(path + ': must not be longer than ' + schema.maxLength);
      if (typeof schema.pattern === 'string' && !new RegExp(schema.pattern, 'u').test(value)) out.push(path + ': does not match ' + schema.pattern);
    }
    if (type === 'object') {
      const props = isObject(schema.properties) ? schema.properties : {};
      for (const r of Array.isArray(schema.required) ? schema.required : []) if (!(r in value)) out.push(path + '.' + r + ': required');
      for (const [k, v] of Object.entries(value)) {
        if (k in props) validate(props[k], v, path + '.' + k, out);
        else if (schema.additionalProperties === false) out.push(path + '.' + k + ': not allowed');
        else validate(schema.additionalProperties, v, path + '.' + k, out);
      }
    }
    if (type === 'array' && isObject(schema.items)) value.forEach((v, i) => validate(schema.items, v, path + '[' + i + ']', out));
    return out;
  }

  // The form: one input per leaf of the schema, nested objects as fieldsets.
  function renderConfig() {
    const schema = st.mgmt && isObject(st.mgmt.schema) ? st.mgmt.schema : {};
    const form = $('config-form');
    form.replaceChildren(...fields(schema, st.config, []));
    $('config-json').value = JSON.stringify(st.config, null, 2);
    $('config-json').classList.remove('invalid');
  }
  function fields(schema, value, path) {
    const props = isObject(schema.properties) ? schema.properties : {};
    const keys = [...new Set([...Object.keys(props), ...Object.keys(isObject(value) ? value : {})])];
    return keys.map((k) => {
      const sub = isObject(props[k]) ? props[k] : {};
      const v = isObject(value) ? value[k] : undefined;
      const p = path.concat(k);
      if (sub.type === 'object' || (!sub.type && isObject(v)))
        return el('fieldset', {}, el('legend', { text: k }), ...fields(sub, v, p));
      let input;
      if (sub.type === 'boolean') {
        input = el('input', { type: 'checkbox' });
        input.checked = v === true;
      } else if (sub.type === 'integer' || sub.type === 'number') {
        input = el('input', { type: 'number', step: sub.type === 'integer' ? '1' : 'any' });
        if (num(sub.minimum) !== null) input.min = String(sub.minimum);
        if (num(sub.maximum) !== null) input.max = String(sub.maximum);
        input.value = v === undefined ? '' : String(v);
      } else if (sub.type === 'string') {
        input = el('input', {});
        input.value = v === undefined ? '' : String(v);
      } else {
        input = el('input', { title: 'JSON' });
        input.value = JSON.stringify(v ?? null);
      }
      input.dataset.path = p.join('.');
      if (typeof sub.description === 'string') input.title = sub.description;
      input.addEventListener('change', () => {
        let nv;
        if (sub.type === 'boolean') nv = input.checked;
        else if (sub.type === 'integer' || sub.type === 'number') nv = input.value === '' ? null : Number(input.value);
        else if (sub.type === 'string') nv = input.value;
        else { try { nv = JSON.parse(input.value); } catch { input.classList.add('invalid'); return; } }
        let o = st.config;
        for (const x of p.slice(0, -1)) { if (!isObject(o[x])) o[x] = {}; o = o[x]; }
        o[k] = nv;
        const problems = validate(sub, nv, p.join('.'), []);
        input.classList.toggle('invalid', problems.length > 0);
        $('config-json').value = JSON.stringify(st.config, null, 2);
      });
      return el('label', {}, el('span', { text: k }), input);
    });
  }
  $('config-json').addEventListener('change', () => {
    try {
      const c = JSON.parse($('config-json').value);
      if (!isObject(c)) throw new Error('not an object');
      st.config = c;
      renderConfig();
    } catch (err) {
      $('config-json').classList.add('invalid');
      text('config-status', 'configuration JSON: ' + err.message, 'urgent');
    }
  });
  $('config-reset').addEventListener('click', () => { if (st.mgmt) { st.config = JSON.parse(JSON.stringify(st.mgmt.config)); renderConfig(); } });
  $('config-send').addEventListener('click', () => {
    if (!st.mgmt) return;
    const problems = validate(st.mgmt.schema, st.config, 'config', []);
    if (problems.length) return text('config-status', 'not sent: ' + problems.slice(0, 5).join('; '), 'urgent');
    ask('Save this configuration on the rover and restart it?', () => send('management', 'config.set', { config: st.config }));
  });
  const delay = () => ({ reboot: { delayMs: Number($('action-delay').value) || 300 } });
  $('reboot').addEventListener('click', () => ask('Reboot the rover\'s board?', () => send('management', 'reboot', delay())));
  $('update').addEventListener('click', () => ask('Run the self-update on the rover?', () => send('management', 'update', delay())));
  $('profile-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const profile = {};
    for (const k of ['id', 'name', 'description', 'setup', 'run']) profile[k] = $('profile-' + k).value;
    const category = $('profile-category').value;
    ask('Store this ' + category + ' profile and restart the rover?', () => send('management', 'profile.set', { category, profile }));
  });

  // The token came in the address; from here on the cookie carries it, and
  // the address bar (and its history) need not show it.
  if (new URLSearchParams(location.search).has('token')) history.replaceState(null, '', location.pathname);
  connect();
})();
