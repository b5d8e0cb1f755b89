// The shell's own window operations that the page uses. Their names are the shell's; every call may
// be refused (the window's capability), and callers ignore failures as the chrome does.
// The names live in shell.json, which the browser tests' scripted bridge reads too.
import { invoke, listen, type Unlisten } from "./bridge";
import shell from "./shell.json";

export const SHELL_COMMANDS = shell.commands;
export const RESIZED_EVENT = shell.resizedEvent;

/** The attribute by which the shell turns an element into a window-move handle ("deep" or "false"). */
export const DRAG_REGION_ATTRIBUTE = shell.dragRegionAttribute;

const ignore = () => {};

export const shellWindow = {
  minimize: () => invoke(SHELL_COMMANDS.minimize).then(ignore, ignore),
  toggleMaximize: () => invoke(SHELL_COMMANDS.toggleMaximize).then(ignore, ignore),
  close: () => invoke(SHELL_COMMANDS.close).then(ignore, ignore),
  isMaximized: () => invoke<boolean>(SHELL_COMMANDS.isMaximized),
  onResized: (callback: () => void): Promise<Unlisten> => listen(RESIZED_EVENT, () => callback()),
  setZoom: (factor: number) => invoke(SHELL_COMMANDS.setZoom, { value: factor }),
};

/** Copies through the shell's clipboard, else through the web view's own; resolves to whether
 *  either took the text (failures are only logged). */
export async function copyText(text: string): Promise<boolean> {
  try {
    await invoke(SHELL_COMMANDS.clipboardWriteText, { text });
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      console.error("copy failed", e);
      return false;
    }
  }
}
