import { useEffect, useState } from "preact/hooks";
import { Spinner } from "../components/Spinner";
import { BrokenLinkIcon, LinkIcon, ViewDataIcon } from "../components/icons";
import { versionShort } from "../format";
import { app, useApp } from "../state";
import type { ViewId } from "../store/app";
import type { AppInfo, ConnectionInfo } from "../types";

const NAV: { view: ViewId; icon: preact.ComponentChild; label: string }[] = [
  { view: "servers", icon: "▚", label: "Servers" },
  { view: "browser", icon: <ViewDataIcon />, label: "Browser" },
  { view: "monitors", icon: "◉", label: "Monitors" },
];

export const isErrorStatus = (status: string) => status.startsWith("error: ");

function VersionButton() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    let alive = true;
    app.actions.getAppInfo().then(
      (answer) => alive && setInfo(answer),
      () => {}, // the "…" stay
    );
    return () => {
      alive = false;
    };
  }, []);
  return (
    <button class="sidebar-version" type="button" title="About Vellora" onClick={() => app.actions.openSettings("about")}>
      <span class="sidebar-version-line">{"v" + (info ? versionShort(info.version) : "…")}</span>
      <span class="sidebar-commit">{info ? info.commit : "…"}</span>
    </button>
  );
}

function Navigation() {
  const view = useApp((s) => s.view);
  return (
    <nav class="sidebar-nav">
      {NAV.map((item) => (
        <button
          key={item.view}
          type="button"
          class={item.view === view ? "nav-item active" : "nav-item"}
          onClick={() => app.actions.setView(item.view)}
        >
          <span class="nav-icon" aria-hidden="true">
            {item.icon}
          </span>
          <span class="nav-label">{item.label}</span>
        </button>
      ))}
    </nav>
  );
}

function ConnectionRow(props: { conn: ConnectionInfo; active: boolean; busy: boolean; onToggle: () => void }) {
  const { conn, active, busy, onToggle } = props;
  const dot = conn.connected ? "status-dot on" : isErrorStatus(conn.status) ? "status-dot error" : "status-dot";
  const select = () => app.actions.setActiveConnection(conn.id);
  const toggleLabel = conn.connected ? "disconnect" : "connect";
  return (
    <div
      class={active ? "conn-item active" : "conn-item"}
      role="button"
      tabIndex={0}
      title={conn.url}
      onClick={select}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          select();
        }
      }}
    >
      <span class={dot} />
      <span class="conn-name">{conn.name}</span>
      {busy ? (
        <Spinner class="conn-busy" />
      ) : (
        <button
          type="button"
          class={conn.connected ? "icon-btn conn-toggle warn" : "icon-btn conn-toggle"}
          title={toggleLabel}
          aria-label={toggleLabel}
          onClick={(e) => {
            e.stopPropagation();
            onToggle();
          }}
        >
          {conn.connected ? <BrokenLinkIcon /> : <LinkIcon />}
        </button>
      )}
    </div>
  );
}

function Connections() {
  const connections = useApp((s) => s.connections);
  const activeId = useApp((s) => s.activeConnectionId);
  // One busy mark for the whole list: a second toggle moves it, the first to finish clears it.
  const [busyId, setBusyId] = useState<string | null>(null);
  const shown = connections.filter((c) => c.pinned || c.connected);

  const toggle = async (conn: ConnectionInfo) => {
    setBusyId(conn.id);
    try {
      await (conn.connected ? app.actions.disconnect(conn.id) : app.actions.reconnect(conn.id));
    } catch {
      // nothing is shown here (the store logs it): the next list shows the connection's state
    } finally {
      setBusyId(null);
    }
  };

  return (
    <section class="sidebar-section">
      <div class="sidebar-section-title">Connections</div>
      {connections.length === 0 ? (
        <div class="sidebar-empty">no connections yet</div>
      ) : shown.length === 0 ? (
        <div class="sidebar-empty">pin a server or connect one to show it here</div>
      ) : (
        <div class="conn-list">
          {shown.map((conn) => (
            <ConnectionRow
              key={conn.id}
              conn={conn}
              active={conn.id === activeId}
              busy={conn.id === busyId}
              onToggle={() => void toggle(conn)}
            />
          ))}
        </div>
      )}
    </section>
  );
}

function Footer() {
  const up = useApp((s) => s.connections.filter((c) => c.connected).length);
  return (
    <div class="sidebar-footer">
      <span>opc ua client</span>
      <span class="sidebar-up">{`${up} up`}</span>
    </div>
  );
}

export function Sidebar() {
  return (
    <aside class="sidebar">
      <VersionButton />
      <div class="sidebar-sep" />
      <Navigation />
      <Connections />
      <button
        type="button"
        class="nav-item sidebar-settings"
        title="Settings"
        aria-label="Settings"
        onClick={() => app.actions.openSettings("general")}
      >
        <span class="nav-icon" aria-hidden="true">
          ⚙
        </span>
        <span class="nav-label">Settings</span>
      </button>
      <Footer />
    </aside>
  );
}
