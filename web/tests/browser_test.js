'use strict';
// The page in headless Chromium, used as a person would: type 42 at the
// terminal, click function's first line for a breakpoint, run, see the
// parameter's box hold n's address with the arrow to n's box, step over the
// store, see n become 47 and the whole dialogue in the terminal; reset, and
// all of it once more.
//   node web/tests/browser_test.js [EFR32SIM IMAGE.elf] [--screenshot=FILE.png]
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startWeb } = require('./support/web');
const { launch } = require('./support/chromium');

const screenshotArg = process.argv.find((a) => a.startsWith('--screenshot='));
const SCREENSHOT = screenshotArg ? path.resolve(screenshotArg.slice('--screenshot='.length)) : null;
const WAIT = { timeout: 30000 };
const dialogue = (typed) => [`Enter a number: ${typed}`, `Before calling function: n = ${typed}`,
    `   Within function: n = ${typed + 5}`, `After  calling function: n = ${typed + 5}`];

let web, chromium, page;
test.before(async () => {
    web = await startWeb();
    chromium = await launch();
    page = await chromium.newPage();
});
test.after(async () => {
    await chromium?.close();
    await web?.stop();
});

// ---- what a person sees -------------------------------------------------------

const currentLine = () => page.$eval('#source .line.current .text', (e) => e.textContent).catch(() => null);
const nBox = () => page.$eval('.word[data-label="n"] .box', (b) => ({
    address: b.dataset.address,
    value: b.querySelector('.value').textContent,
    old: b.querySelector('.old')?.textContent ?? null,
}));
const terminalText = () => page.$$eval('.xterm-rows > div', (rows) => rows.map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd()));

async function click(selector) {
    await page.waitForSelector(`${selector}:not([disabled])`, WAIT);
    await page.click(selector);
}

// Waits until the firmware has stopped again and `check` holds.
async function stoppedWhere(check, arg) {
    await page.waitForFunction(`document.body.dataset.status === 'stopped' && (${check})(${JSON.stringify(arg)})`, WAIT);
}

const stoppedSaying = (text) => stoppedWhere((t) => document.querySelector('#status').textContent.includes(t), text);
const stoppedAtLine = (text) => stoppedWhere((t) => document.querySelector('#source .line.current')?.textContent.includes(t), text);

async function typeAtTerminal(text) {
    await page.click('#terminal');
    await page.keyboard.type(text);
    await page.keyboard.press('Enter');
}

// The row of main.cpp's first line that includes `text`, its tab in front.
async function mainLine(text) {
    const tab = await page.$$eval('#files .tab', (tabs) => tabs.findIndex((t) => t.textContent === 'firmware/main.cpp'));
    assert.ok(tab >= 0, 'main.cpp is one of the source tabs');
    await page.click(`#files .tab:nth-child(${tab + 1})`);
    const line = await page.$$eval('#source .line', (rows, t) => rows.find((r) => r.textContent.includes(t))?.dataset.line, text);
    assert.ok(line, `${text} is in the source view`);
    return `#source .line[data-line="${line}"]`;
}

const functionLine = () => mainLine('void function(');

// The arrow named `value` begins at the parameter's register row and ends on
// n's box: its drawn ends, in page coordinates, against the boxes' outlines.
async function arrowEnds() {
    return page.evaluate(() => {
        const arrow = document.querySelector('#arrows .arrow[data-name="value"]');
        if (!arrow) return null;
        const start = arrow.getPointAtLength(0);
        const end = arrow.getPointAtLength(arrow.getTotalLength());
        const from = document.querySelector(`.box[data-register="${arrow.dataset.from.replace('register:', '')}"]`);
        const to = document.querySelector(`.box[data-address="${arrow.dataset.to}"]`);
        const rect = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
        return { start: { x: start.x, y: start.y }, end: { x: end.x, y: end.y }, from: rect(from), fromRow: rect(from.closest('.register')),
            to: rect(to), toLabel: to.closest('.word').dataset.label };
    });
}

const near = (p, r, slack = 3) => p.x >= r.left - slack && p.x <= r.right + slack && p.y >= r.top - slack && p.y <= r.bottom + slack;

// Through the LFXO's second after power-on, the timeline's words and its
// mark of the board's place move on while the firmware runs, and the page is
// seen so (the screenshot beside FILE.png: FILE_running.png).
async function timelineMovesWhileRunning() {
    const seen = await page.waitForFunction(() => {
        const words = document.querySelector('#timeline .timeline-words')?.textContent ?? '';
        const now = document.querySelector('#timeline .now');
        const cycle = /^cycle (\d+) of \d+ to (\d+) \u2014 the present$/.exec(words);
        window.seenRunning ??= [];
        if (document.body.dataset.status === 'running' && cycle && now?.dataset.cycle === cycle[1] && cycle[1] === cycle[2]) {
            const c = Number(cycle[1]);
            if (c > (window.seenRunning[window.seenRunning.length - 1] ?? 0)) window.seenRunning.push(c);
        }
        return window.seenRunning.length >= 3 ? window.seenRunning : false;
    }, { ...WAIT, polling: 20 });
    const cycles = await seen.jsonValue();
    assert.ok(cycles.length >= 3, `the timeline's cycle moves on while it runs: ${cycles}`);
    if (SCREENSHOT) await page.screenshot({ path: SCREENSHOT.replace(/\.png$/, '_running.png') });
}

// ---- the session --------------------------------------------------------------

// One dialogue with `typed` at the prompt; `before` is what the dialogues
// before it showed.
async function round(first, typed, before) {
    await typeAtTerminal(String(typed));
    const line = await functionLine();
    if (first) {
        await page.click(line);
        await page.waitForSelector(`${line}.breakpoint`, WAIT);
    } else {
        assert.ok(await page.$(`${line}.breakpoint`), 'the breakpoint is kept over the reset');
        await page.click(line);   // clear it, and set it again
        await page.waitForSelector(`${line}:not(.breakpoint)`, WAIT);
        await page.click(line);
        await page.waitForSelector(`${line}.breakpoint`, WAIT);
    }

    await click('button[data-op="run"]');
    if (first) await timelineMovesWhileRunning();
    await stoppedSaying('breakpoint');
    assert.match(await currentLine(), /const auto sum = .*value/);
    const n = await nBox();
    assert.equal(n.value, String(typed), 'n holds the number typed');

    // The parameter's box: the register the debug information puts `value` in.
    const param = await page.$eval('.register.pointer', (r) => ({
        name: r.querySelector('.name').textContent, holds: r.querySelector('.holds').textContent, box: r.querySelector('.box').textContent,
        says: r.querySelector('.points').textContent,
    }));
    assert.match(param.holds, /^value: function's parameter/);
    assert.equal(Number(param.box), Number(n.address), "the parameter's box holds n's address");
    assert.equal(param.says, 'holds the address of n');
    const ends = await arrowEnds();
    assert.ok(ends, 'an arrow is drawn from the parameter');
    assert.equal(ends.toLabel, 'n');
    assert.ok(near(ends.start, ends.fromRow) && ends.start.y >= ends.from.top && ends.start.y <= ends.from.bottom,
        `the arrow starts at ${param.name}'s box: ${JSON.stringify(ends)}`);
    assert.ok(near(ends.end, ends.to), `the arrow ends on n's box: ${JSON.stringify(ends)}`);

    // Step over the store through the reference: the line that computes the
    // sum, then the line that stores it.
    await click('button[data-op="next"]');
    await stoppedAtLine('value = sum;');
    assert.equal((await nBox()).value, String(typed), 'nothing stored yet');
    await click('button[data-op="next"]');
    await stoppedAtLine('WriteString(prompt4)');
    assert.deepEqual(await nBox(), { address: n.address, value: String(typed + 5), old: String(typed) },
        `n's box shows ${typed} -> ${typed + 5}`);
    assert.ok(await arrowEnds(), 'the reference is still in its register after the store');
    if (first && SCREENSHOT) await page.screenshot({ path: SCREENSHOT });

    await click('button[data-op="run"]');
    await page.waitForSelector('#end:not([hidden])', WAIT);
    assert.match(await page.$eval('#end', (e) => e.textContent), /The firmware has finished: it loops for ever.*halted in an endless loop at 0x[0-9a-f]+ \(main\+\d+\)/);
    const shown = await terminalText();
    const want = [...before, ...dialogue(typed)];
    const found = shown.filter((l) => want.includes(l));
    assert.deepEqual(found, want, `the terminal shows the dialogue:\n${shown.join('\n')}`);
}

// The second dialogue reads 0: a word that was 0 before a stop is as changed
// as any other (0 -> 5).
test('call by reference, seen in the page, twice over a reset', async () => {
    await page.goto(web.url);
    await page.waitForSelector('.register .box', WAIT);
    assert.match(await page.$eval('#status', (e) => e.textContent), /held before the first instruction/);
    assert.equal(await page.$eval('#files .tab.selected', (t) => t.textContent), 'firmware/main.cpp',
        'the page opens on the file of main, not on the start-up code the core is held in');
    // The FPU's registers, folded under the core's: s0 with the float its bits are, and fpscr.
    assert.match(await page.$eval('details.fpu summary', (e) => e.textContent), /^FPU: s0–s31, fpscr/);
    assert.deepEqual(await page.$$eval('details.fpu .register .name', (n) => [n[0].textContent, n[n.length - 1].textContent]), ['s0', 'fpscr']);
    assert.match(await page.$eval('details.fpu .box[data-register="s0"] + .what .float', (e) => e.textContent), /^= /);
    assert.equal(await page.$('.register .box[data-register="d0"]'), null, 'the d registers are the s ones in pairs');
    await round(true, 42, []);

    await click('button[data-op="reset"]');
    await stoppedSaying('reset');
    assert.ok(await page.$('#end[hidden]'), 'the end state is gone after the reset');
    assert.deepEqual(await page.$$eval('#memory .frame[data-frame]', (f) => f.map((x) => x.dataset.frame)), ['Reset_Handler'],
        'the core starts again from Reset_Handler');
    await round(false, 0, dialogue(42));
});

// Back in time on the same page: past the store, a step back shows n 47 -> 42
// and the line of the store again; on to the end, n's way back to its last
// change stops at the store as well; the timeline then shows the board in
// the past, and a click on it takes it elsewhere in the history.
test('back in time: a step back over the store, and back to the last change of n', async () => {
    await click('button[data-op="reset"]');
    await stoppedSaying('reset');
    await typeAtTerminal('42');
    // The breakpoint on function's line is still there from the rounds before.
    await click('button[data-op="run"]');
    await stoppedSaying('breakpoint');
    await click('button[data-op="next"]');
    await stoppedAtLine('value = sum;');
    await click('button[data-op="next"]');
    await stoppedAtLine('WriteString(prompt4)');
    const n = await nBox();
    assert.deepEqual([n.old, n.value], ['42', '47'], 'past the store');

    await click('button[data-op="back"]');
    await stoppedAtLine('value = sum;');
    assert.deepEqual(await nBox(), { address: n.address, value: '42', old: '47' }, "a step back: n's box reads 47 -> 42");
    assert.equal(await page.$eval('#timeline', (t) => t.dataset.past), 'true', 'the timeline shows the board in the past');
    // Forward again: the history replays the same store.
    await click('button[data-op="next"]');
    await stoppedAtLine('WriteString(prompt4)');
    assert.deepEqual(await nBox(), { address: n.address, value: '47', old: '42' }, 'forward again, n becomes 47');

    await click('button[data-op="run"]');
    await page.waitForSelector('#end:not([hidden])', WAIT);
    await click('.word[data-label="n"] .back-to-change');
    await stoppedAtLine('value = sum;');
    assert.match(await page.$eval('#status', (e) => e.textContent), /back to the last change of n, in function/);
    assert.deepEqual(await nBox(), { address: n.address, value: '42', old: '47' }, 'back to the store that made n 47');

    // The timeline: bytes out and in, and a click on the last byte out goes there.
    assert.ok((await page.$$('#timeline .mark.out')).length > 100, 'the bytes the firmware sent are on the timeline');
    assert.ok((await page.$$('#timeline .mark.in')).length >= 3, "the terminal's are too");
    const lastOut = await page.$$eval('#timeline .mark.out', (m) => Number(m[m.length - 1].dataset.cycle));
    await page.$$eval('#timeline .mark.out', (m) => m[m.length - 1].dispatchEvent(new MouseEvent('click', { bubbles: true })));
    await stoppedWhere(() => /at cycle \d+ of the recorded history/.test(document.querySelector('#status').textContent));
    const now = Number(await page.$eval('#timeline .now', (e) => e.dataset.cycle));
    assert.ok(now >= lastOut, 'the board stands where the click went');
    const landed = Number(/at cycle (\d+) /.exec(await page.$eval('#status', (e) => e.textContent))[1]);
    assert.equal(landed, now, `the status says the cycle the board landed at (the click asked for ${lastOut})`);
    // And on from there to the present, where the firmware has finished.
    await click('button[data-op="run"]');
    await page.waitForSelector('#end:not([hidden])', WAIT);
    assert.equal(await page.$eval('#timeline', (t) => t.dataset.past), 'false', 'back at the present');
});

// A breakpoint between the present and the last change of n: the way back
// stops at the breakpoint and says so, not that it found the change; from
// there, the next way back goes on to the store.
test('back to the last change stops at a breakpoint on the way, and says so', async () => {
    // Where the test before left it: the dialogue finished, at the present.
    const after = await mainLine('WriteString(prompt3)');
    await page.click(after);
    await page.waitForSelector(`${after}.breakpoint`, WAIT);
    await click('.word[data-label="n"] .back-to-change');
    await stoppedAtLine('WriteString(prompt3)');
    const status = await page.$eval('#status', (e) => e.textContent);
    assert.match(status, /^stopped: at breakpoint \d+, in main/);
    assert.doesNotMatch(status, /last change/);
    assert.equal((await nBox()).value, '47', 'n is still 47 here, after the store');

    await click('.word[data-label="n"] .back-to-change');
    await stoppedAtLine('value = sum;');
    assert.match(await page.$eval('#status', (e) => e.textContent), /back to the last change of n, in function/);
    assert.equal((await nBox()).value, '42', 'back before the store');
    await page.click(after);
    await page.waitForSelector(`${after}:not(.breakpoint)`, WAIT);
});
