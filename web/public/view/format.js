// Numbers as the page shows them.
export const hex32 = (n) => '0x' + (n >>> 0).toString(16).padStart(8, '0');

export function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
}
