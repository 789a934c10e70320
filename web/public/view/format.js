// Numbers as the page shows them.
export const hex32 = (n) => '0x' + (n >>> 0).toString(16).padStart(8, '0');

export function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
}

// A number or the like: not gdb's words for a reference, a structure or nothing.
export const simpleValue = (value) => typeof value === 'string' && value !== '' && !/^[@<{]/.test(value) && value.length <= 24;
