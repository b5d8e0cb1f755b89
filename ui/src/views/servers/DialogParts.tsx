// Parts of the connection dialog: the result lists (hosts of a scan, servers of a search, a server's
// endpoints), the endpoint an edited connection keeps, and the identity's two fields.
import { Spinner } from "../../components/Spinner";
import type { EndpointInfo, ServerInfo } from "../../types";
import type { DialledNote, SavedEndpoint } from "./serversRules";

export function HostList({ hosts, portText, onPick }: { hosts: string[]; portText: string; onPick: (host: string) => void }) {
  if (hosts.length === 0) return null;
  return (
    <div class="field">
      <span class="label">{`open hosts · ${hosts.length}`}</span>
      <div class="result-list">
        {hosts.map((host) => (
          <button type="button" key={host} class="result-item" onClick={() => onPick(host)}>
            <span class="r-name">{host}</span>
            <span class="r-sub">{`port ${portText} open — click to connect`}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

/** What a found server's line names: its discovery addresses, else its application URI. */
const serverAddress = (s: ServerInfo) => (s.discovery_urls.length > 0 ? s.discovery_urls.join(", ") : s.application_uri);

interface ServerListProps {
  servers: ServerInfo[];
  /** The application URI of the chosen server. */
  picked: string | null;
  onPick: (server: ServerInfo) => void;
}

export function ServerList({ servers, picked, onPick }: ServerListProps) {
  if (servers.length === 0) return null;
  return (
    <div class="field">
      <span class="label">{`discovered servers · ${servers.length}`}</span>
      <div class="result-list">
        {servers.map((s, i) => (
          <button
            type="button"
            key={`${i}:${s.application_uri}`}
            class={s.application_uri === picked ? "result-item selected" : "result-item"}
            onClick={() => onPick(s)}
          >
            <span class="r-name">{s.application_name}</span>
            <span class="r-sub" title={serverAddress(s)}>
              {serverAddress(s)}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}

interface EndpointListProps {
  endpoints: EndpointInfo[];
  chosen: EndpointInfo | null;
  /** An endpoint request runs: its spinner stands in for the count. */
  resolving: boolean;
  onChoose: (endpoint: EndpointInfo) => void;
}

export function EndpointList({ endpoints, chosen, resolving, onChoose }: EndpointListProps) {
  if (endpoints.length === 0 && !resolving) return null;
  return (
    <div class="field">
      {resolving ? <Spinner label="resolving endpoints" /> : <span class="label">{`endpoints · ${endpoints.length}`}</span>}
      {endpoints.length > 0 ? (
        <div class="result-list">
          {endpoints.map((ep, i) => (
            <button type="button" key={i} class={ep === chosen ? "result-item selected" : "result-item"} onClick={() => onChoose(ep)}>
              <span class="r-name">{`${ep.security_policy} / ${ep.security_mode}`}</span>
              <span class="r-sub" title={ep.endpoint_url}>
                {ep.endpoint_url}
              </span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function KeptEndpoint({ endpoint }: { endpoint: SavedEndpoint }) {
  const sub = `${endpoint.endpoint_url} — re-fetch to change`;
  return (
    <div class="field">
      <span class="label">saved endpoint</span>
      <div class="result-list">
        <div class="result-item selected stacked">
          <span class="r-name">{`${endpoint.security_policy} / ${endpoint.security_mode}`}</span>
          <span class="r-sub" title={sub}>
            {sub}
          </span>
        </div>
      </div>
    </div>
  );
}

/** The address the connection will dial, shown when it is not simply the one typed and named: the
 *  endpoint names another host or port (its own URL is only passed on to the server, never
 *  connected to), a discovery server listed the server at an address of its own, or an edit moves
 *  the connection to another host or port. */
export function DialledAddress({ note }: { note: DialledNote }) {
  return (
    <div class="field dialled-address">
      <span class="label">dialled address</span>
      <span class="dialled-url">{note.address}</span>
      {note.listedAt !== null ? <span class="muted">{`listed by the discovery server at ${note.listedAt}`}</span> : null}
      {note.advertised !== null ? <span class="muted">{`the server names ${note.advertised}, which is not dialled`}</span> : null}
      {note.movedFrom !== null ? <span class="muted moves">{`saving moves this connection from ${note.movedFrom}`}</span> : null}
    </div>
  );
}

interface CredentialsProps {
  username: string;
  password: string;
  /** The connection keeps a stored password that an empty field leaves as it is. */
  hasPassword: boolean;
  onInput: (field: "username" | "password", text: string) => void;
}

export function Credentials({ username, password, hasPassword, onInput }: CredentialsProps) {
  return (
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
          onInput={(e) => onInput("username", e.currentTarget.value)}
        />
      </div>
      <div class="field grow">
        <label for="conn-password">password</label>
        <input
          id="conn-password"
          class="input"
          type="password"
          autocomplete="off"
          placeholder={hasPassword ? "••••• (keep current)" : "(none)"}
          value={password}
          onInput={(e) => onInput("password", e.currentTarget.value)}
        />
      </div>
    </div>
  );
}
