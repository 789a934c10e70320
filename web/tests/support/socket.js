'use strict';
// The page's WebSocket as the tests speak it: messages as they come, and a
// wait for the first that matches.
const WebSocket = require('ws');

// A WebSocket to the page's server on `port`, at /ws unless told (origin
// null: none sent); resolves with the socket, next(), drain() and its first message,
// or with the HTTP status it was refused with.
function connect(port, { origin = `http://127.0.0.1:${port}`, host, path = '/ws' } = {}) {
    return new Promise((resolve, reject) => {
        const headers = host ? { host } : {};
        const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, origin === null ? { headers } : { origin, headers });
        const inbox = [];
        const waiters = [];
        ws.on('message', (data) => {
            const m = JSON.parse(data.toString());
            const w = waiters.findIndex((x) => x.match(m));
            if (w >= 0) waiters.splice(w, 1)[0].resolve(m);
            else inbox.push(m);
        });
        // next(match): the first message, already come or to come, that matches.
        const next = (match, ms = 20000) => {
            const i = inbox.findIndex(match);
            if (i >= 0) return Promise.resolve(inbox.splice(i, 1)[0]);
            return new Promise((res, rej) => {
                const timer = setTimeout(() => rej(new Error('no such message came')), ms);
                waiters.push({ match, resolve: (m) => { clearTimeout(timer); res(m); } });
            });
        };
        // drain(): forgets the messages come so far, for a wait on what comes next.
        const drain = () => { inbox.length = 0; };
        ws.on('open', async () => resolve({ ws, next, drain, hello: await next((m) => m.type === 'hello') }));
        ws.on('unexpected-response', (req, res) => resolve({ refused: res.statusCode }));
        ws.on('error', reject);
    });
}

module.exports = { connect };
