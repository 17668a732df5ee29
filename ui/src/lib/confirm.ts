// The one question a page asks before it acts: a delete, a reset, leaving a view with unsaved edits. In the
// program's own window the program shows it as its dialog, titled with the program's name and answered with 取消
// or 确定; the page waits for the answer.

/** Whether the user answered 确定 to `question`. */
export function confirmAction(question: string): boolean {
  return window.confirm(question);
}
