import { useState } from "preact/hooks";
import { DialogGrip } from "../components/DialogGrip";
import { KEYS } from "../storage";
import type { SettingsTab } from "../store/app";

const TABS: { id: SettingsTab; label: string }[] = [
  { id: "general", label: "General" },
  { id: "about", label: "About" },
  { id: "updates", label: "Updates" },
];

/** The Settings dialog's frame: backdrop, tab column, head with the close button and the grip.
 *  The tabs' contents come with the dialog's own change. */
export function SettingsDialog({ tab, onClose }: { tab: SettingsTab; onClose: () => void }) {
  // The dialog keeps its own tab: it starts on the store's and then follows the clicks.
  const [shown, setShown] = useState(tab);
  const current = TABS.find((t) => t.id === shown) ?? TABS[0];
  return (
    <div class="modal-overlay settings-overlay">
      <div class="modal settings-modal" role="dialog" aria-label="Settings">
        <nav class="settings-nav">
          <div class="settings-nav-title">Settings</div>
          {TABS.map((t) => (
            <button key={t.id} type="button" class={t.id === current.id ? "settings-tab active" : "settings-tab"}
              onClick={() => setShown(t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
        <div class="settings-main">
          <div class="modal-head">
            <span class="modal-title">{current.label}</span>
            <button type="button" class="modal-close" aria-label="close" onClick={onClose}>
              ×
            </button>
          </div>
          <div class="modal-body" />
        </div>
        <DialogGrip dialog=".settings-modal" minWidth={440} minHeight={280} storageKey={KEYS.dialogSize("settings")} />
      </div>
    </div>
  );
}
