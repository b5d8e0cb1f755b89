import { useEffect, useRef, useState } from "preact/hooks";
import { ACCENTS } from "../accent";
import { ChoiceList, type ChoiceOption } from "../components/ChoiceList";
import { useDialogKeys } from "../components/dialogKeys";
import { DialogGrip } from "../components/DialogGrip";
import { Spinner } from "../components/Spinner";
import { versionShort } from "../format";
import { app, useApp } from "../state";
import { KEYS } from "../storage";
import type { SettingsTab } from "../store/app";
import type { AppInfo, ConnectionSettings, MonitorMode, UpdateInfo } from "../types";
import { assetSize, commitNumber, NUMBER_FIELDS, releaseDate, type NumberSetting } from "./settingsRules";

const TABS: { id: SettingsTab; label: string }[] = [
  { id: "general", label: "General" },
  { id: "about", label: "About" },
  { id: "updates", label: "Updates" },
];

const MONITOR_MODES: ChoiceOption<MonitorMode>[] = [
  { value: "subscription", label: "Subscription" },
  { value: "polling", label: "Polling" },
];

/** The maker's web site, a setting of the page's build. */
const MAKER_SITE: string = __MAKER_SITE__;
const siteHost = (() => {
  try {
    return new URL(MAKER_SITE).hostname;
  } catch {
    return MAKER_SITE;
  }
})();

/** Every commit sends the whole settings record with one member replaced. */
function commitSetting<K extends keyof ConnectionSettings>(key: K, value: ConnectionSettings[K]) {
  const current = app.store.getState().connectionSettings;
  if (current) void app.actions.setConnectionSettings({ ...current, [key]: value });
}

function NumberField({ setting, stored, disabled = false }: { setting: NumberSetting; stored: number; disabled?: boolean }) {
  const field = NUMBER_FIELDS[setting];
  // The field's own text: set from the setting when shown and whenever the stored setting changes.
  const [text, setText] = useState(String(stored));
  useEffect(() => setText(String(stored)), [stored]);
  const commit = () => {
    const result = commitNumber(text, stored, field.min, field.max);
    setText(result.text);
    if (result.send !== null) commitSetting(setting, result.send);
  };
  const id = `setting-${setting}`;
  return (
    <div class="field settings-number">
      <label for={id}>{field.label}</label>
      <div class="settings-number-input">
        <input
          id={id}
          class="input"
          type="text"
          inputMode="numeric"
          spellcheck={false}
          value={text}
          disabled={disabled}
          onInput={(e) => setText(e.currentTarget.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            e.currentTarget.blur();
          }}
        />
        <span class="settings-unit">{field.unit}</span>
      </div>
    </div>
  );
}

function Card({ title, note, children }: { title?: string; note: string; children: preact.ComponentChildren }) {
  return (
    <section class="settings-card">
      {title ? <div class="settings-card-title">{title}</div> : null}
      {children}
      <p class="settings-note">{note}</p>
    </section>
  );
}

function GeneralTab() {
  const autoBrowse = useApp((s) => s.autoBrowseOnConnect);
  const accent = useApp((s) => s.accent);
  const settings = useApp((s) => s.connectionSettings);
  return (
    <div class="settings-tab-body">
      <Card note="When a connection is established, automatically open the browser view and browse the root node. Disable to stay on the servers list after connecting.">
        <label class="settings-check">
          <input
            type="checkbox"
            checked={autoBrowse}
            onChange={(e) => app.actions.setAutoBrowseOnConnect(e.currentTarget.checked)}
          />
          <span>Auto browse on connect</span>
        </label>
      </Card>
      <Card
        title="Connection"
        note="How long to wait for a connection to establish, for individual requests (browse / read), and the session lifetime reported to the server. Retries is how many times a failed connect is retried before giving up (0 = never). Values apply to new connections."
      >
        {settings === null ? (
          <Spinner label="loading…" />
        ) : (
          <div class="settings-grid">
            <NumberField setting="connect_retries" stored={settings.connect_retries} />
            <NumberField setting="connect_timeout_secs" stored={settings.connect_timeout_secs} />
            <NumberField setting="request_timeout_secs" stored={settings.request_timeout_secs} />
            <NumberField setting="session_timeout_secs" stored={settings.session_timeout_secs} />
          </div>
        )}
      </Card>
      <Card
        title="Monitoring"
        note="How live values for watched nodes are obtained. Subscription: the server pushes data changes. Polling: all watched nodes are read in one batched request every poll interval — useful with servers that handle subscriptions poorly. Changes apply immediately to connected servers."
      >
        {settings === null ? (
          <Spinner label="loading…" />
        ) : (
          <div class="settings-grid">
            <div class="field">
              <span class="label" id="setting-monitor-mode">
                Monitor mode
              </span>
              <ChoiceList
                value={settings.monitor_mode}
                options={MONITOR_MODES}
                label="Monitor mode"
                onChange={(mode) => commitSetting("monitor_mode", mode)}
              />
            </div>
            <NumberField setting="poll_interval_ms" stored={settings.poll_interval_ms} disabled={settings.monitor_mode !== "polling"} />
          </div>
        )}
      </Card>
      <Card note="Changes the accent used for highlights, buttons, focus rings and active states. The neutral background and text stay the same.">
        <div class="settings-accent-row">
          <span>Accent color</span>
          <div class="swatches" role="group" aria-label="accent color">
            {ACCENTS.map((a) => (
              <button
                key={a.id}
                type="button"
                class={a.id === accent ? "swatch on" : "swatch"}
                style={{ background: a.color }}
                title={a.label}
                aria-label={`accent color: ${a.label}`}
                aria-pressed={a.id === accent}
                onClick={() => app.actions.setAccent(a.id)}
              />
            ))}
          </div>
        </div>
      </Card>
    </div>
  );
}

function AboutTab({ info }: { info: AppInfo | null }) {
  const rows: [string, string][] = [
    ["Version", info ? versionShort(info.version) : "…"],
    ["Commit", info ? info.commit : "…"],
    ["Identifier", info ? info.identifier : "…"],
    ["Warranty", "void if inspected, repaired, or believed in"],
  ];
  return (
    <div class="settings-tab-body about">
      <div class="about-name">
        <span class="about-accent">Ve</span>llora
      </div>
      <div class="about-tagline muted">an OPC UA address-space browser</div>
      <p class="about-text">
        An OPC UA browser for when the documentation gave up: find the server, walk the node tree, check node URLs,
        attributes and values — then keep your favorite nodes updating live as monitored variables. Your tags will still
        lie. At least now you can watch them do it.
      </p>
      <dl class="about-facts">
        {rows.map(([label, value]) => (
          <div class="about-fact" key={label}>
            <dt class="muted">{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <footer class="about-foot">
        <p class="about-motto">If it isn't broken, you didn't try enough.</p>
        <p class="muted">Any resemblance to your factory is a bug, not a feature.</p>
        <div class="about-foot-row">
          <a
            class="about-site"
            href={MAKER_SITE}
            title={MAKER_SITE}
            onClick={(e) => {
              e.preventDefault();
              void app.actions.openInBrowser(MAKER_SITE).catch(() => {});
            }}
          >
            {siteHost}
          </a>
          <span class="muted">system status: tammerloft · uptime: 0.0% (by design)</span>
        </div>
      </footer>
    </div>
  );
}

const open = (url: string) => void app.actions.openInBrowser(url).catch(() => {});

function UpdateStatus({ check, checking }: { check: UpdateInfo | null; checking: boolean }) {
  if (checking) return <Spinner label="Checking for updates…" />;
  if (check === null) return <p class="muted">No check yet — run “Check for updates”.</p>;
  switch (check.status) {
    case "update-available":
      return (
        <div class="update-found">
          <div class="update-found-head">
            <span class="update-dot" aria-hidden="true" />
            <span>Update available:</span> <strong>{"v" + versionShort(check.latest_version ?? "")}</strong>
            <span class="spacer" />
            {check.published_at ? <span class="muted">{releaseDate(check.published_at)}</span> : null}
          </div>
          <div>
            <button type="button" class="btn btn-primary" onClick={() => void app.actions.startUpdate()}>
              Update now
            </button>
          </div>
          {typeof check.notes === "string" && check.notes !== "" ? <pre class="update-notes">{check.notes}</pre> : null}
          {check.assets.length > 0 ? (
            <div class="update-assets">
              {check.assets.map((a) => (
                <div class="update-asset" key={a.url}>
                  <span class="update-asset-name" title={a.name}>
                    {a.name}
                  </span>
                  <span class="update-asset-size muted">{assetSize(a.size)}</span>
                  <button type="button" class="btn btn-primary btn-sm" onClick={() => open(a.url)}>
                    ↓ Download
                  </button>
                </div>
              ))}
            </div>
          ) : null}
          {check.release_url ? (
            <div>
              <button type="button" class="btn btn-sm" onClick={() => open(check.release_url!)}>
                Open release page
              </button>
            </div>
          ) : null}
        </div>
      );
    case "up-to-date":
      return (
        <p class="update-ok">
          <span class="green">✓</span> {"You're up to date (v" + versionShort(check.latest_version ?? check.current_version) + ")."}
        </p>
      );
    case "no-releases":
      return <p class="muted">No releases have been published yet.</p>;
    default:
      return (
        <p class="update-offline">
          <span class="update-warn">⚠</span> {"Couldn't reach the update server." + (check.error ? ` (${check.error})` : "")}
        </p>
      );
  }
}

function UpdatesTab({ info }: { info: AppInfo | null }) {
  const check = useApp((s) => s.updateCheck);
  const checking = useApp((s) => s.updateChecking);
  const current = info ? info.version : check ? check.current_version : null;
  return (
    <div class="settings-tab-body">
      <Card note="Checks the Vellora release feed for a newer build. When one is out, “Update now” downloads and installs it automatically.">
        <div class="row">
          <div class="update-current">
            <div class="muted">Current version</div>
            <div class="update-version">{"v" + (current === null ? "…" : versionShort(current))}</div>
          </div>
          <span class="spacer" />
          <button type="button" class="btn btn-sm" disabled={checking} onClick={() => void app.actions.checkUpdates()}>
            <span aria-hidden="true">⟳</span> {checking ? "Checking…" : "Check for updates"}
          </button>
        </div>
      </Card>
      <div class="update-status">
        <UpdateStatus check={check} checking={checking} />
      </div>
    </div>
  );
}

/** The Settings dialog: the page's preferences, the core's connection settings, About and Updates. */
export function SettingsDialog({ tab, onClose }: { tab: SettingsTab; onClose: () => void }) {
  // The dialog keeps its own tab: it starts on the store's and then follows the clicks.
  const [shown, setShown] = useState(tab);
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    let alive = true;
    app.actions.getAppInfo().then(
      (answer) => alive && setInfo(answer),
      () => {}, // "…" stays
    );
    return () => {
      alive = false;
    };
  }, []);
  const current = TABS.find((t) => t.id === shown) ?? TABS[0];
  const box = useRef<HTMLDivElement>(null);
  useDialogKeys(box);
  return (
    <div class="modal-overlay settings-overlay">
      <div
        class={current.id === "about" ? "modal settings-modal about" : "modal settings-modal"}
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        ref={box}
      >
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
            <button type="button" class="modal-close" aria-label="close" onClick={onClose} data-dialog-close>
              ×
            </button>
          </div>
          <div class="modal-body settings-body">
            {current.id === "general" ? <GeneralTab /> : current.id === "about" ? <AboutTab info={info} /> : <UpdatesTab info={info} />}
          </div>
        </div>
        <DialogGrip dialog=".settings-modal" minWidth={440} minHeight={280} storageKey={KEYS.dialogSize("settings")} />
      </div>
    </div>
  );
}
