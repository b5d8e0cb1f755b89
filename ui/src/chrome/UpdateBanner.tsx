/** The update banner stands first in the main area; it shows nothing until its own change. */
export function UpdateBanner() {
  return null;
}
