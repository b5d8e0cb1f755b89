import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { DialogGrip } from "../components/DialogGrip";
import { ErrorText } from "../components/ErrorText";
import { Spinner } from "../components/Spinner";
import { errorText } from "../format";
import type { ConnectionInfo, EndpointInfo, ServerInfo } from "../types";
import { hostUrl, parsePort, saveRequest, savedEndpoint } from "./serversRules";

interface ConnectionDialogProps {
  /** The connection to edit; null for a new one. */
  editing: ConnectionInfo | null;
  /** Called on cancel (no id) and after a successful save (the saved connection's id). */
  onClose: (savedId?: string) => void;
}

/** Creates or changes a connection: finds servers by URL or by a scan, lists a server's endpoints,
 *  and saves the chosen endpoint with an optional identity. The typed password lives only in this
 *  dialog's input until it is sent. */
export function ConnectionDialog({ editing, onClose }: ConnectionDialogProps) {
  const [name, setName] = useState(editing?.name ?? "");
  const [url, setUrl] = useState(editing?.url ?? "opc.tcp://");
  const [username, setUsername] = useState(editing?.username ?? "");
  const [password, setPassword] = useState("");
  const [portText, setPortText] = useState("4840");
  const [hosts, setHosts] = useState<string[]>([]);
  const [servers, setServers] = useState<ServerInfo[]>([]);
  const [picked, setPicked] = useState<string | null>(null);
  const [endpoints, setEndpoints] = useState<EndpointInfo[]>([]);
  const [chosen, setChosen] = useState<EndpointInfo | null>(null);
  const [scanning, setScanning] = useState(false);
  const [finding, setFinding] = useState(false);
  const [resolving, setResolving] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Only the answer to the latest endpoint request, made after the latest edit and search, counts.
  const generation = useRef(0);
  // The error line stands at the end of the body, often below its visible part: bring it in sight
  // as soon as it appears or changes.
  const errorLine = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (error !== null) errorLine.current?.scrollIntoView({ block: "nearest" });
  }, [error]);

  const saved = savedEndpoint(editing);
  const effective = chosen ?? saved;

  const scan = async () => {
    const port = parsePort(portText);
    if (port === null) {
      setError("invalid port");
      return;
    }
    setError(null);
    setScanning(true);
    setHosts([]);
    try {
      const found = await api.scanNetwork(port);
      setHosts(found);
      if (found.length === 0) setError(`no hosts with port ${port} open on local network`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setScanning(false);
    }
  };

  const findServers = async (target: string) => {
    generation.current++;
    setError(null);
    setFinding(true);
    setEndpoints([]);
    setChosen(null);
    setResolving(false); // a pending endpoint request is dropped
    try {
      const found = await api.findServers(target.trim());
      setServers(found);
      if (found.length === 0) setError("discovery server returned no servers");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setFinding(false);
    }
  };

  const getEndpoints = async (target: string) => {
    const mine = ++generation.current;
    setError(null);
    setResolving(true);
    setEndpoints([]);
    setChosen(null);
    try {
      const found = await api.getEndpoints(target.trim());
      if (mine !== generation.current) return;
      setEndpoints(found);
      if (found.length === 0) setError("no endpoints advertised by server");
    } catch (e) {
      if (mine !== generation.current) return;
      setError(errorText(e));
    }
    setResolving(false);
  };

  const pickHost = (host: string) => {
    const target = hostUrl(host, portText);
    setUrl(target);
    setHosts([]);
    void findServers(target);
  };

  const pickServer = (server: ServerInfo) => {
    setPicked(server.application_uri);
    const target = server.discovery_urls[0] ?? server.application_uri;
    setUrl(target);
    void getEndpoints(target);
  };

  const editUrl = (text: string) => {
    setUrl(text);
    generation.current++;
    setResolving(false);
    setEndpoints([]);
    setChosen(null);
    setServers([]);
    setPicked(null);
    setHosts([]);
  };

  const save = async () => {
    const request = saveRequest({ editing, name, username, password, chosen });
    if (!request || saving) return;
    setSaving(true);
    setError(null);
    try {
      const answer =
        request.command === "connect" ? await api.connect(request.params) : await api.updateConnection(request.params);
      onClose(request.command === "connect" ? answer.id : request.params.connId);
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    }
  };

  const showSaved = editing !== null && saved !== null && chosen === null && endpoints.length === 0 && !resolving;
  const showCredentials = effective !== null && effective.security_mode !== "None";

  return (
    <div class="modal-overlay">
      <div class="modal connection-modal" role="dialog" aria-label={editing ? "edit connection" : "new connection"}>
        <div class="modal-head">
          <span class="modal-title">{editing ? "edit connection" : "new connection"}</span>
          <button type="button" class="modal-close" aria-label="close" onClick={() => onClose()}>
            ×
          </button>
        </div>
        <div class="modal-body">
          <div class="row dialog-row">
            <div class="field grow">
              <label for="conn-name">name</label>
              <input id="conn-name" class="input" placeholder="My Server" value={name} onInput={(e) => setName(e.currentTarget.value)} />
            </div>
            <div class="field">
              <label for="conn-port">scan</label>
              <div class="row scan-row">
                <button
                  type="button"
                  class="btn"
                  title="Scan local network for hosts with an open port"
                  aria-label="scan network"
                  disabled={scanning || saving}
                  onClick={() => void scan()}
                >
                  {scanning ? <Spinner /> : "◉"}
                </button>
                <input
                  id="conn-port"
                  class="input port-input"
                  placeholder="4840"
                  value={portText}
                  onInput={(e) => setPortText(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" && !scanning && !saving) void scan();
                  }}
                />
              </div>
            </div>
          </div>

          {hosts.length > 0 ? (
            <div class="field">
              <span class="label">{`open hosts · ${hosts.length}`}</span>
              <div class="result-list">
                {hosts.map((host) => (
                  <button type="button" key={host} class="result-item" onClick={() => pickHost(host)}>
                    <span class="r-name">{host}</span>
                    <span class="r-sub">{`port ${portText} open — click to connect`}</span>
                  </button>
                ))}
              </div>
            </div>
          ) : null}

          <div class="row dialog-row">
            <div class="field grow">
              <label for="conn-url">server / discovery url</label>
              <input
                id="conn-url"
                class="input"
                placeholder="opc.tcp://host:4840/"
                spellcheck={false}
                value={url}
                onInput={(e) => editUrl(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !finding && !saving) void findServers(url);
                }}
              />
            </div>
            <button
              type="button"
              class="btn find-btn"
              title="Query the OPC UA FindServers service on this URL (or press Enter)"
              aria-label="find servers"
              disabled={finding || saving}
              onClick={() => void findServers(url)}
            >
              {finding ? <Spinner /> : "▚"}
            </button>
          </div>

          {showSaved && saved ? (
            <div class="field">
              <span class="label">saved endpoint</span>
              <div class="result-list">
                <div class="result-item selected stacked">
                  <span class="r-name">{`${saved.security_policy} / ${saved.security_mode}`}</span>
                  <span class="r-sub">{`${saved.endpoint_url} — re-fetch to change`}</span>
                </div>
              </div>
            </div>
          ) : null}

          {servers.length > 0 ? (
            <div class="field">
              <span class="label">{`discovered servers · ${servers.length}`}</span>
              <div class="result-list">
                {servers.map((s, i) => (
                  <button
                    type="button"
                    key={`${i}:${s.application_uri}`}
                    class={s.application_uri === picked ? "result-item selected" : "result-item"}
                    onClick={() => pickServer(s)}
                  >
                    <span class="r-name">{s.application_name}</span>
                    <span class="r-sub">{s.discovery_urls.length > 0 ? s.discovery_urls.join(", ") : s.application_uri}</span>
                  </button>
                ))}
              </div>
            </div>
          ) : null}

          {endpoints.length > 0 || resolving ? (
            <div class="field">
              {resolving ? <Spinner label="resolving endpoints" /> : <span class="label">{`endpoints · ${endpoints.length}`}</span>}
              {endpoints.length > 0 ? (
                <div class="result-list">
                  {endpoints.map((ep, i) => (
                    <button
                      type="button"
                      key={i}
                      class={ep === chosen ? "result-item selected" : "result-item"}
                      onClick={() => setChosen(ep)}
                    >
                      <span class="r-name">{`${ep.security_policy} / ${ep.security_mode}`}</span>
                      <span class="r-sub">{ep.endpoint_url}</span>
                    </button>
                  ))}
                </div>
              ) : null}
            </div>
          ) : null}

          {showCredentials ? (
            <div class="row dialog-row">
              <div class="field grow">
                <label for="conn-user">username</label>
                <input
                  id="conn-user"
                  class="input"
                  placeholder="(anonymous)"
                  spellcheck={false}
                  autocomplete="off"
                  value={username}
                  onInput={(e) => setUsername(e.currentTarget.value)}
                />
              </div>
              <div class="field grow">
                <label for="conn-password">password</label>
                <input
                  id="conn-password"
                  class="input"
                  type="password"
                  autocomplete="off"
                  placeholder={editing?.has_password ? "••••• (keep current)" : "(none)"}
                  value={password}
                  onInput={(e) => setPassword(e.currentTarget.value)}
                />
              </div>
            </div>
          ) : null}

          {error !== null ? (
            <div class="dialog-error" ref={errorLine}>
              <ErrorText error={error} />
            </div>
          ) : null}
        </div>
        <div class="modal-foot">
          <button type="button" class="icon-btn danger" title="cancel" aria-label="cancel" onClick={() => onClose()}>
            ×
          </button>
          <button
            type="button"
            class="icon-btn primary"
            title="save"
            aria-label="save"
            disabled={saving || effective === null}
            onClick={() => void save()}
          >
            {saving ? <Spinner /> : "✓"}
          </button>
        </div>
        <DialogGrip dialog=".connection-modal" minWidth={400} minHeight={220} />
      </div>
    </div>
  );
}
