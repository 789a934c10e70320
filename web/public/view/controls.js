// The run-control buttons, the status line and the end state in words.
const ENABLED = {
    stopped: new Set(['run', 'next', 'back', 'step', 'finish', 'reset']),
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
        for (const b of this.buttons) b.disabled = !allowed.has(b.dataset.op);
        // A run the simulator does not record cannot go back.
        const back = this.buttons.find((b) => b.dataset.op === 'back');
        if (back && state.history?.known && !state.history.recording) {
            back.disabled = true;
            back.title = 'This run is not recorded (--history 0): it cannot step back';
        }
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
