'use strict';
// A run the simulator does not record (make web with --no-history): the
// page says in words that it cannot go back, and the server refuses to.
const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { startWeb } = require('./support/web');
const { launch } = require('./support/chromium');

let web, chromium;
test.before(async () => {
    web = await startWeb({ args: ['--no-history'] });
    chromium = await launch();
});
test.after(async () => {
    await chromium?.close();
    await web?.stop();
});

test('the page says the run cannot step back, and the button is off', async () => {
    const page = await chromium.browser.newPage();
    page.on('pageerror', (e) => { throw new Error(`the page failed: ${e.message}`); });
    await page.goto(web.url);
    await page.waitForFunction(() => document.querySelector('#timeline')?.textContent.includes('not recorded'), { timeout: 30000 });
    const words = await page.$eval('#timeline', (e) => e.textContent);
    assert.match(words, /^this run is not recorded \(.*--history 0\): it cannot go back$/);
    const back = await page.$eval('button[data-op="back"]', (b) => ({ disabled: b.disabled, title: b.title }));
    assert.deepEqual(back, { disabled: true, title: words }, 'the button says it in the same words');
    assert.equal(await page.$('.back-to-change'), null, 'no way back beside the words');
});

test('asked all the same, the server says why not', async () => {
    const ws = new WebSocket(`ws://127.0.0.1:${web.port}/ws`, { origin: `http://127.0.0.1:${web.port}` });
    const replies = [];
    ws.on('message', (d) => replies.push(JSON.parse(d.toString())));
    await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
    try {
        ws.send(JSON.stringify({ id: 1, op: 'back' }));
        ws.send(JSON.stringify({ id: 2, op: 'goto', cycle: 1000 }));
        const reply = async (id) => {
            for (let i = 0; i < 200 && !replies.some((m) => m.type === 'reply' && m.id === id); i++) await new Promise((r) => setTimeout(r, 50));
            return replies.find((m) => m.type === 'reply' && m.id === id);
        };
        for (const id of [1, 2]) {
            const r = await reply(id);
            assert.equal(r.ok, false);
            assert.match(r.error, /this run is not recorded .*: it cannot go back/);
        }
        // The page is told the same, in the same words, with the board stopped.
        const { state } = replies.find((m) => m.type === 'hello');
        assert.deepEqual([state.status, state.canGoBack, state.notRecorded], ['stopped', false, (await reply(1)).error]);
    } finally {
        ws.close();
    }
});
