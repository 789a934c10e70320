'use strict';
// The page's server as a browser, or another site, would meet it: loopback
// only, the page's own files and no others, its own origin only, and a
// session that answers a bad message and goes on.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startWeb, buildPaths } = require('./support/web');
const { connect } = require('./support/socket');

let web;
test.before(async () => { web = await startWeb(); });
test.after(async () => { await web?.stop(); });

function get(requestPath, headers = {}) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: web.port, path: requestPath, headers: { host: `127.0.0.1:${web.port}`, ...headers } },
            (res) => {
                let body = '';
                res.setEncoding('utf8');
                res.on('data', (d) => { body += d; });
                res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
            });
        req.on('error', reject);
        req.end();
    });
}

test('it listens on 127.0.0.1 only', () => {
    const port = web.port.toString(16).toUpperCase().padStart(4, '0');
    const listening = ['/proc/net/tcp', '/proc/net/tcp6'].flatMap((f) => fs.readFileSync(f, 'utf8').split('\n').slice(1))
        .map((l) => l.trim().split(/\s+/)).filter((c) => c[3] === '0A' && c[1]?.endsWith(`:${port}`)).map((c) => c[1]);
    assert.deepEqual(listening, [`0100007F:${port}`]);
});

test('the page and its packages are served', async () => {
    const page = await get('/');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.body, /<script type="module" src="\/app.js">/);
    assert.match(page.headers['content-security-policy'], /script-src 'self'/);
    const xterm = await get('/vendor/xterm.mjs');
    assert.equal(xterm.status, 200);
    assert.match(xterm.headers['content-type'], /^text\/javascript/);
});

test('no other file, however the path is spelt', async () => {
    const attempts = ['/../package.json', '/..%2fpackage.json', '/%2e%2e/package.json', '/%2e%2e%2fpackage.json',
        '/view/../../package.json', '/view/..%2f..%2fserver%2fmain.js', '/vendor/..%2f..%2fpackage.json',
        '/view/%2e%2e%5c%2e%2e%5cpackage.json', '/%252e%252e/package.json', '/server/main.js', '/package.json',
        '/node_modules/ws/package.json', '/public/index.html', '//etc/passwd', '/%2fetc%2fpasswd', '/app.js%00.css',
        '/app.js/', '/APP.JS', '/vendor/xterm.mjs.map', `http://127.0.0.1:${web.port}/../package.json`, '*'];
    for (const p of attempts) {
        const r = await get(p);
        assert.equal(r.status, 404, p);
        assert.doesNotMatch(r.body, /efr32-web|require\(|root:/, p);
    }
});

test('another site may not use it: Host and Origin are checked', async () => {
    assert.equal((await get('/', { host: `evil.example:${web.port}` })).status, 421);
    assert.equal((await get('/', { host: '127.0.0.1:1' })).status, 421);
    assert.equal((await get('/app.js', { origin: 'http://evil.example' })).status, 403);
    const refused = [
        [{ origin: 'http://evil.example' }, 403],
        [{ origin: `http://127.0.0.1:${web.port + 1}` }, 403],
        [{ origin: `https://127.0.0.1:${web.port}` }, 403],
        // Origins that start with the page's own are others all the same.
        [{ origin: `http://127.0.0.1:${web.port}0` }, 403],
        [{ origin: `http://127.0.0.1:${web.port}.evil.example` }, 403],
        [{ origin: 'null' }, 403],
        [{ origin: null }, 403],
        [{ host: `evil.example:${web.port}` }, 421],
        [{ path: '/other' }, 404],
    ];
    for (const [options, status] of refused) {
        const r = await connect(web.port, options);
        assert.equal(r.refused, status, JSON.stringify(options));
    }
    const own = await connect(web.port, { origin: `http://localhost:${web.port}`, host: `localhost:${web.port}` });
    assert.equal(own.hello.type, 'hello');
    own.ws.close();
});

test('a bad message gets an error, and the session goes on', async () => {
    const { ws, next, hello } = await connect(web.port);
    const main = hello.program.files.find((f) => f.name === 'firmware/main.cpp');
    assert.ok(main, 'the debug information names firmware/main.cpp');
    const withCode = main.codeLines[0];
    const withoutCode = main.text.findIndex((_, i) => !main.codeLines.includes(i + 1)) + 1;
    try {
        for (const bad of ['not json', '{"op":"shell","id":3}', '{"op":"run","command":"shell id"}', '{"op":"keys","data":""}']) {
            ws.send(bad);
            assert.equal((await next((m) => m.type === 'error')).type, 'error', bad);
        }
        ws.send(Buffer.from([1, 2, 3]), { binary: true });
        assert.match((await next((m) => m.type === 'error')).error, /not binary/);

        const ask = async (id, message) => {
            ws.send(JSON.stringify({ id, ...message }));
            return next((m) => m.type === 'reply' && m.id === id);
        };
        assert.match((await ask(1, { op: 'breakpoint', file: main.id, line: withoutCode })).error, /has no code/);
        assert.match((await ask(2, { op: 'breakpoint', file: 999, line: withCode })).error, /no source file/);
        assert.match((await ask(3, { op: 'pause' })).error, /not running/);

        assert.deepEqual(await ask(4, { op: 'breakpoint', file: main.id, line: withCode }), { type: 'reply', id: 4, ok: true });
        const set = await next((m) => m.type === 'state' && m.state.breakpoints.length === 1);
        assert.deepEqual(set.state.breakpoints.map((b) => [b.file, b.line]), [[main.id, withCode]]);
        assert.equal((await ask(5, { op: 'breakpoint', file: main.id, line: withCode })).ok, true);
        await next((m) => m.type === 'state' && m.state.breakpoints.length === 0);
    } finally {
        ws.close();
    }
});

// One flag says whether the page may go back: stopped, and recorded.
test('the board can go back when it is stopped, not while it runs', async () => {
    const { ws, next, hello } = await connect(web.port);
    const ask = (id, op) => ws.send(JSON.stringify({ id, op }));
    try {
        assert.deepEqual([hello.state.status, hello.state.canGoBack, hello.state.notRecorded], ['stopped', true, null]);
        ask(1, 'run');
        assert.equal((await next((m) => m.type === 'state' && m.state.status === 'running')).state.canGoBack, false);
        ask(2, 'back');
        assert.match((await next((m) => m.type === 'reply' && m.id === 2)).error, /running: pause it first/);
        ask(3, 'pause');
        assert.equal((await next((m) => m.type === 'state' && m.state.status === 'stopped')).state.canGoBack, true);
    } finally {
        ws.close();
    }
});

// The page's reset flushes gdb's registers itself: the simulator's advice to
// do so, meant for a person at gdb, stays out of the server's log.
test('a reset says what happened, and nothing meant for gdb alone', async () => {
    const { ws, next } = await connect(web.port);
    try {
        ws.send(JSON.stringify({ id: 1, op: 'reset' }));
        assert.equal((await next((m) => m.type === 'reply' && m.id === 1)).ok, true);
        await next((m) => m.type === 'state' && /^reset/.test(m.state.stop));
        assert.match(web.output(), /efr32sim: warm reset \(RAM kept\); the core is held at Reset_Handler/);
        assert.doesNotMatch(web.output(), /maintenance flush register-cache/);
    } finally {
        ws.close();
    }
});

// `WEBPORT=N make web` with N taken: one line that says so, before the board
// and gdb start (nothing of theirs is said), and a failing exit.
test('a port that is taken: one line, before the board starts, and a failing exit', async () => {
    const taken = net.createServer();
    await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
    const { port } = taken.address();
    try {
        const { sim, elf } = buildPaths();
        const child = spawn(process.execPath, [path.join(__dirname, '..', 'server', 'main.js'), '--elf', elf, '--sim', sim, '--port', String(port)],
            { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        child.stdout.on('data', (d) => { out += d; });
        child.stderr.on('data', (d) => { out += d; });
        const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(c ?? signal)));
        assert.equal(code, 1);
        assert.deepEqual(out.split('\n').filter(Boolean), [`web: port ${port} on 127.0.0.1 is taken by another program: `
            + 'choose another (WEBPORT=N make web, or --port N), or 0 for a free one']);
    } finally {
        taken.close();
    }
});

// Every page hears the session's news, however many there are, and Node
// has nothing to warn about (it does past ten listeners of one event).
test('a dozen pages at once each hear every change', async () => {
    const pages = await Promise.all(Array.from({ length: 12 }, () => connect(web.port)));
    try {
        const main = pages[0].hello.program.files.find((f) => f.name === 'firmware/main.cpp');
        const line = main.codeLines[0];
        const toggle = (id) => pages[0].ws.send(JSON.stringify({ id, op: 'breakpoint', file: main.id, line }));
        toggle(1);
        await Promise.all(pages.map((p) => p.next((m) => m.type === 'state' && m.state.breakpoints.length === 1)));
        toggle(2);
        await Promise.all(pages.map((p) => p.next((m) => m.type === 'state' && m.state.breakpoints.length === 0)));
        assert.doesNotMatch(web.output(), /MaxListenersExceededWarning/);
    } finally {
        for (const p of pages) p.ws.close();
    }
});
