import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { useDialogKeys } from "../../components/dialogKeys";
import { DialogGrip } from "../../components/DialogGrip";
import { ErrorText } from "../../components/ErrorText";
import { Spinner } from "../../components/Spinner";
import { errorText } from "../../format";
import { app } from "../../state";
import type { ConnectionInfo, EndpointInfo, ServerInfo } from "../../types";
import { Credentials, DialledAddress, EndpointList, HostList, KeptEndpoint, ServerList } from "./DialogParts";
import { answersThere, dialledNote, discoveryTargets, hostUrl, parsePort, saveRequest, savedEndpoint } from "./serversRules";

interface ConnectionDialogProps {
  /** The connection to edit; null for a new one. */
  editing: ConnectionInfo | null;
  /** Called on cancel (no id) and after a successful save (the saved connection's id). */
  onClose: (savedId?: string) => void;
}

/** Creates or changes a connection: finds servers by URL or by a scan, lists a server's endpoints,
 *  and saves the chosen endpoint with an optional identity. The typed password lives only in this
 *  dialog's input until it is sent. */
/** What the user typed. The typed password lives only here until it is sent. */
interface Fields {
  name: string;
  url: string;
  username: string;
  password: string;
  portText: string;
}

/** What the searches found and what of it is chosen. */
interface Found {
  hosts: string[];
  servers: ServerInfo[];
  /** The address whose FindServers answered with `servers`. */
  searched: string;
  /** The application URI of the chosen server. */
  picked: string | null;
  endpoints: EndpointInfo[];
  /** The address the endpoints were asked at. */
  asked: string;
  chosen: EndpointInfo | null;
}

/** The requests that run; a scan, a search, an endpoint request and a save may overlap. */
interface Busy {
  scan: boolean;
  find: boolean;
  endpoints: boolean;
  save: boolean;
}

const NOTHING_FOUND: Found = { hosts: [], servers: [], searched: "", picked: null, endpoints: [], asked: "", chosen: null };
const IDLE: Busy = { scan: false, find: false, endpoints: false, save: false };

/** Creates or changes a connection: finds servers by URL or by a scan, lists a server's endpoints,
 *  and saves the chosen endpoint with an optional identity. */
export function ConnectionDialog({ editing, onClose }: ConnectionDialogProps) {
  const [fields, setFields] = useState<Fields>({
    name: editing?.name ?? "",
    url: editing?.url ?? "opc.tcp://",
    username: editing?.username ?? "",
    password: "",
    portText: "4840",
  });
  const [found, setFound] = useState<Found>(NOTHING_FOUND);
  const [busy, setBusy] = useState<Busy>(IDLE);
  const [error, setError] = useState<string | null>(null);
  const field = (key: keyof Fields, value: string) => setFields((f) => ({ ...f, [key]: value }));
  const updateFound = (change: Partial<Found>) => setFound((f) => ({ ...f, ...change }));
  const mark = (key: keyof Busy, on: boolean) => setBusy((b) => ({ ...b, [key]: on }));
  const { name, url, username, password, portText } = fields;
  const { endpoints, chosen, asked } = found;
  // Only the answer to the latest endpoint request, made after the latest edit and search, counts.
  const generation = useRef(0);
  // The error line stands at the end of the body, often below its visible part: bring it in sight
  // as soon as it appears or changes.
  const errorLine = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (error !== null) errorLine.current?.scrollIntoView({ block: "nearest" });
  }, [error]);

  const saved = savedEndpoint(editing);
  const effective = chosen ?? saved;
  const request = saveRequest({ editing, name, username, password, chosen, asked });
  const dialled = request
    ? dialledNote(request.params.url, request.params.endpointUrl, chosen ? found.searched : null, editing?.url ?? null)
    : null;

  // A save that would move the edited connection to another host or port says so: bring the note
  // in sight as soon as it appears or changes.
  const movesTo = dialled?.movedFrom != null ? dialled.address : null;
  useLayoutEffect(() => {
    if (movesTo !== null) box.current?.querySelector(".dialled-address")?.scrollIntoView({ block: "nearest" });
  }, [movesTo]);

  const scan = async () => {
    const port = parsePort(portText);
    if (port === null) {
      setError("invalid port");
      return;
    }
    setError(null);
    mark("scan", true);
    updateFound({ hosts: [] });
    try {
      const hosts = await app.actions.scanNetwork(port);
      updateFound({ hosts });
      if (hosts.length === 0) setError(`no hosts with port ${port} open on local network`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      mark("scan", false);
    }
  };

  const findServers = async (target: string) => {
    generation.current++;
    setError(null);
    setBusy((b) => ({ ...b, find: true, endpoints: false })); // a pending endpoint request is dropped
    updateFound({ endpoints: [], chosen: null });
    try {
      const searched = target.trim();
      const servers = await app.actions.findServers(searched);
      updateFound({ servers, searched });
      if (servers.length === 0) setError("discovery server returned no servers");
    } catch (e) {
      setError(errorText(e));
    } finally {
      mark("find", false);
    }
  };

  /** Asks for the endpoints at each address in turn until one answers, and shows the answer and
   *  the address it came from; without an answer, the last failure. `firstCounts` may turn down the
   *  first address's answer, which then passes on to the next. */
  const getEndpoints = async (targets: string[], firstCounts: (endpoints: EndpointInfo[]) => boolean = () => true) => {
    const mine = ++generation.current;
    setError(null);
    mark("endpoints", true);
    updateFound({ endpoints: [], chosen: null });
    let failure: unknown = null;
    for (const [i, target] of targets.entries()) {
      const asked = target.trim();
      try {
        const endpoints = await app.actions.getEndpoints(asked);
        if (mine !== generation.current) return;
        if (i === 0 && !firstCounts(endpoints)) continue;
        updateFound({ endpoints, asked });
        if (endpoints.length === 0) setError("no endpoints advertised by server");
        failure = null;
        break;
      } catch (e) {
        if (mine !== generation.current) return;
        failure = e;
      }
    }
    if (failure !== null) setError(errorText(failure));
    mark("endpoints", false);
  };

  const pickHost = (host: string) => {
    const target = hostUrl(host, portText);
    field("url", target);
    updateFound({ hosts: [] });
    void findServers(target);
  };

  // The address searched is where the user meant to go: the server answering there is asked there,
  // whatever its unsigned answer names; only a server a discovery server lists besides itself is
  // asked at its own discovery URLs, and the dialog then shows the address dialled.
  const pickServer = (server: ServerInfo) => {
    updateFound({ picked: server.application_uri });
    const { searched, servers } = found;
    if (servers.length === 1) void getEndpoints([searched]);
    else void getEndpoints([searched, ...discoveryTargets(server)], (endpoints) => answersThere(server, servers, endpoints));
  };

  const editUrl = (text: string) => {
    field("url", text);
    generation.current++;
    mark("endpoints", false);
    setFound(NOTHING_FOUND);
  };

  const save = async () => {
    if (!request || busy.save) return;
    mark("save", true);
    setError(null);
    try {
      const answer =
        request.command === "connect" ? await app.actions.connect(request.params) : await app.actions.updateConnection(request.params);
      onClose(request.command === "connect" ? answer.id : request.params.connId);
    } catch (e) {
      setError(errorText(e));
      mark("save", false);
    }
  };

  useDialogKeys(box);

  const showSaved = editing !== null && saved !== null && chosen === null && endpoints.length === 0 && !busy.endpoints;
  const showCredentials = effective !== null && effective.security_mode !== "None";

  return (
    <div class="modal-overlay">
      <div class="modal connection-modal" role="dialog" aria-modal="true" aria-label={editing ? "edit connection" : "new connection"} ref={box}>
        <div class="modal-head">
          <span class="modal-title">{editing ? "edit connection" : "new connection"}</span>
          <button type="button" class="modal-close" aria-label="close" onClick={() => onClose()} data-dialog-close>
            ×
          </button>
        </div>
        <div class="modal-body">
          <div class="row dialog-row">
            <div class="field grow">
              <label for="conn-name">name</label>
              <input id="conn-name" class="input" placeholder="My Server" value={name} onInput={(e) => field("name", e.currentTarget.value)} />
            </div>
            <div class="field">
              <label for="conn-port">scan</label>
              <div class="row scan-row">
                <button
                  type="button"
                  class="btn"
                  title="Scan local network for hosts with an open port"
                  aria-label="scan network"
                  disabled={busy.scan || busy.save}
                  onClick={() => void scan()}
                >
                  {busy.scan ? <Spinner /> : "◉"}
                </button>
                <input
                  id="conn-port"
                  class="input port-input"
                  placeholder="4840"
                  value={portText}
                  onInput={(e) => field("portText", e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key !== "Enter") return;
                    e.preventDefault();
                    if (!busy.scan && !busy.save) void scan();
                  }}
                />
              </div>
            </div>
          </div>

          <HostList hosts={found.hosts} portText={portText} onPick={pickHost} />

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
                  if (e.key !== "Enter") return;
                  e.preventDefault();
                  if (!busy.find && !busy.save) void findServers(url);
                }}
              />
            </div>
            <button
              type="button"
              class="btn find-btn"
              title="Query the OPC UA FindServers service on this URL (or press Enter)"
              aria-label="find servers"
              disabled={busy.find || busy.save}
              onClick={() => void findServers(url)}
            >
              {busy.find ? <Spinner /> : "▚"}
            </button>
          </div>

          {showSaved && saved ? <KeptEndpoint endpoint={saved} /> : null}
          <ServerList servers={found.servers} picked={found.picked} onPick={pickServer} />
          <EndpointList endpoints={endpoints} chosen={chosen} resolving={busy.endpoints} onChoose={(ep) => updateFound({ chosen: ep })} />
          {dialled !== null ? <DialledAddress note={dialled} /> : null}

          {showCredentials ? (
            <Credentials
              username={username}
              password={password}
              hasPassword={editing?.has_password ?? false}
              onInput={(key, text) => field(key, text)}
            />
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
            disabled={busy.save || effective === null}
            onClick={() => void save()}
            data-dialog-main
          >
            {busy.save ? <Spinner /> : "✓"}
          </button>
        </div>
        <DialogGrip dialog=".connection-modal" minWidth={400} minHeight={220} />
      </div>
    </div>
  );
}
