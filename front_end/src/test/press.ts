/**
 * Presses `target` with the left button as a player's mouse does: pointer
 * and mouse down (the button takes the focus), then up, then the click,
 * each bubbling from the element, in the order the web view sends them.
 * `element.click()` sends the click alone, which leaves untried whatever
 * listens for the press itself (a pop-over that closes on a press outside
 * it, say).
 */
export function pressLikeAPlayer(target: HTMLElement): void {
  const down = { bubbles: true, cancelable: true, composed: true, view: window, button: 0, buttons: 1, detail: 1 };
  const up = { ...down, buttons: 0 };
  const pointer = { pointerId: 1, pointerType: "mouse", isPrimary: true };
  target.dispatchEvent(new PointerEvent("pointerdown", { ...down, ...pointer }));
  if (target.dispatchEvent(new MouseEvent("mousedown", down))) target.focus();
  target.dispatchEvent(new PointerEvent("pointerup", { ...up, ...pointer }));
  target.dispatchEvent(new MouseEvent("mouseup", up));
  target.dispatchEvent(new MouseEvent("click", up));
}
