// The run-control buttons, the status line and the end state in words.
// The step back is on when the server says the board can go back.
const ENABLED = {
    stopped: new Set(['run', 'next', 'step', 'finish', 'reset']),
    running: new Set(['pause', 'reset']),
};

export class Controls {
    constructor(nav, status, end, send) {
        this.buttons = [...nav.querySelectorAll('button[data-op]')];
        this.status = status;
        this.end = end;
        for (const b of this.buttons) b.addEventListener('click', () => send(b.dataset.op));
        this.update({ status: 'starting' });
    }

    update(state) {
        const allowed = ENABLED[state.status] || new Set();
        for (const b of this.buttons) b.disabled = b.dataset.op === 'back' ? !state.canGoBack : !allowed.has(b.dataset.op);
        const back = this.buttons.find((b) => b.dataset.op === 'back');
        if (back && state.notRecorded) back.title = state.notRecorded;
        const words = {
            starting: 'starting the board\u2026',
            running: 'running \u2014 the firmware may be waiting for you to type at the terminal',
            stopped: `stopped: ${state.stop ?? ''}`,
            ended: `the board has gone: ${state.stop ?? ''}`,
            disconnected: 'the connection to the board is lost: is "make web" still running? Reload the page once it is.',
        };
        this.status.textContent = words[state.status] ?? state.status;
        this.status.dataset.status = state.status;
        if (state.end) {
            this.end.hidden = false;
            this.end.dataset.kind = state.end.kind;
            const words = document.createElement('b');
            words.textContent = state.end.words;
            this.end.replaceChildren(words, ` The simulator says: ${state.end.text}`);
        } else {
            this.end.hidden = true;
        }
    }
}
