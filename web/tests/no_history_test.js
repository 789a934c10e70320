'use strict';
// A run the simulator does not record (make web with --no-history): the
// page says in words that it cannot go back, and the server refuses to.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startWeb } = require('./support/web');
const { connect } = require('./support/socket');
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
    const page = await chromium.newPage();
    await page.goto(web.url);
    await page.waitForFunction(() => document.querySelector('#timeline')?.textContent.includes('not recorded'), { timeout: 30000 });
    const words = await page.$eval('#timeline', (e) => e.textContent);
    assert.match(words, /^this run is not recorded \(.*--history 0\): it cannot go back$/);
    const back = await page.$eval('button[data-op="back"]', (b) => ({ disabled: b.disabled, title: b.title }));
    assert.deepEqual(back, { disabled: true, title: words }, 'the button says it in the same words');
    assert.equal(await page.$('.back-to-change'), null, 'no way back beside the words');
});

test('asked all the same, the server says why not', async () => {
    const { ws, next, hello } = await connect(web.port);
    try {
        ws.send(JSON.stringify({ id: 1, op: 'back' }));
        ws.send(JSON.stringify({ id: 2, op: 'goto', cycle: 1000 }));
        // The page is told the same, in the same words, with the board stopped.
        const { state } = hello;
        for (const id of [1, 2]) {
            const r = await next((m) => m.type === 'reply' && m.id === id);
            assert.equal(r.ok, false);
            assert.match(r.error, /this run is not recorded .*: it cannot go back/);
            assert.deepEqual([state.status, state.canGoBack, state.notRecorded], ['stopped', false, r.error]);
        }
    } finally {
        ws.close();
    }
});
