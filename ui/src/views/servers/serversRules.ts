// The Servers view's rules, apart from the DOM so they can be tested on their own.
import { leadingInteger } from "../../format";
import type { ConnectionInfo, ConnectParams, EndpointInfo, ServerInfo, UpdateConnectionParams } from "../../types";

/** The key of the section of connections without a group. */
export const UNGROUPED = "__ungrouped__";

export type TableRow =
  | { kind: "header"; key: string; group: string | null; count: number; collapsed: boolean }
  | { kind: "empty"; key: string }
  | { kind: "connection"; connection: ConnectionInfo };

/** The table's rows: each loaded group in its order, then the section without a group when it has
 *  connections or a row is being dragged (so a connection can be dropped out of its group). A
 *  connection whose group is not among the loaded names is in no section and is not shown. */
export function buildRows(
  connections: readonly ConnectionInfo[],
  groups: readonly string[],
  collapsed: ReadonlySet<string>,
  dragging: boolean,
): TableRow[] {
  const byGroup = new Map<string, ConnectionInfo[]>();
  for (const c of connections) {
    const list = byGroup.get(c.group);
    if (list) list.push(c);
    else byGroup.set(c.group, [c]);
  }
  const rows: TableRow[] = [];
  const section = (key: string, group: string | null, members: ConnectionInfo[]) => {
    const isCollapsed = collapsed.has(key);
    rows.push({ kind: "header", key, group, count: members.length, collapsed: isCollapsed });
    if (isCollapsed) return;
    if (members.length === 0) rows.push({ kind: "empty", key });
    for (const connection of members) rows.push({ kind: "connection", connection });
  };
  for (const name of groups) section(name, name, byGroup.get(name) ?? []);
  const ungrouped = byGroup.get("") ?? [];
  if (ungrouped.length > 0 || dragging) section(UNGROUPED, null, ungrouped);
  return rows;
}

/** The scan's port: the leading whole number of the text, from 1 to 65535; null otherwise. */
export function parsePort(text: string): number | null {
  const n = leadingInteger(text);
  return n !== null && n >= 1 && n <= 65535 ? n : null;
}

/** The URL of a host found by the scan. */
export const hostUrl = (host: string, portText: string) => `opc.tcp://${host}:${portText === "" ? "4840" : portText}/`;

/** The endpoint a connection was saved with, when it has one. A connection saved without a mode
 *  reads "None" for the policy None and "Sign" for any other. */
export interface SavedEndpoint {
  endpoint_url: string;
  security_policy: string;
  security_mode: string;
}

export function savedEndpoint(c: ConnectionInfo | null): SavedEndpoint | null {
  if (!c || c.endpoint_url === "") return null;
  const none = c.security_policy === "None" || c.security_policy.endsWith("#None");
  return {
    endpoint_url: c.endpoint_url,
    security_policy: c.security_policy,
    security_mode: c.security_mode !== "" ? c.security_mode : none ? "None" : "Sign",
  };
}

export interface DialogInput {
  /** The connection being edited; null for a new one. */
  editing: ConnectionInfo | null;
  name: string;
  username: string;
  password: string;
  /** The endpoint picked in this dialog, if any. */
  chosen: EndpointInfo | null;
  /** The address the chosen endpoint's list was asked at: typed, or picked from a list shown. */
  asked: string;
}

/** The host and port of an opc.tcp URL ("host:port", the host in lower case, 4840 when none is
 *  given; an IPv6 address in brackets) and its path; null for a text that is no opc.tcp URL. */
function opcTcpParts(url: string): { address: string; path: string } | null {
  const m = /^opc\.tcp:\/\/(\[[^\]/]*\]|[^:/[\]]+)(?::(\d{1,5}))?(\/.*)?$/i.exec(url);
  if (!m) return null;
  const port = m[2] === undefined ? 4840 : Number(m[2]);
  if (port < 1 || port > 65535) return null;
  return { address: `${m[1].toLowerCase()}:${port}`, path: m[3] ?? "" };
}

/** Where a connection saved with these two URLs connects, when the endpoint names another host or
 *  port than the address asked: that address's host and port with the endpoint's path (the
 *  endpoint list travels unsigned, so its URLs never choose where the client connects). Null when
 *  the endpoint names the address asked, or either text is no opc.tcp URL. */
export function dialledAddress(url: string, endpointUrl: string): string | null {
  const asked = opcTcpParts(url);
  const advertised = opcTcpParts(endpointUrl);
  if (!asked || !advertised || asked.address === advertised.address) return null;
  return `opc.tcp://${asked.address}${advertised.path}`;
}

/** Whether `url` and `other` name the same host and port (texts that are no opc.tcp URL: the same
 *  text). */
function sameAddress(url: string, other: string): boolean {
  const a = opcTcpParts(url.trim());
  const b = opcTcpParts(other.trim());
  return a && b ? a.address === b.address : url.trim() === other.trim();
}

/** Whether `picked`, one of the servers that FindServers at an address answered, is the server
 *  answering there, so that its endpoints are asked at that address and not at the discovery URLs
 *  it names (which travel unsigned and may name a host this client cannot reach, or another
 *  server): it is alone in the answer (a server that is not a discovery server lists only itself),
 *  or the endpoints listed at that address name it as their server. Otherwise a discovery server
 *  lists it besides itself, and it is asked at its own discovery URLs. */
export function answersThere(picked: ServerInfo, servers: readonly ServerInfo[], endpointsThere: readonly EndpointInfo[]): boolean {
  if (servers.length === 1) return true;
  return endpointsThere.some((ep) => ep.server.application_uri === picked.application_uri);
}

/** Where a server listed by a discovery server is asked for its endpoints, in turn: its discovery
 *  URLs, or its application URI when it names none. */
export const discoveryTargets = (server: ServerInfo): string[] =>
  server.discovery_urls.length > 0 ? server.discovery_urls : [server.application_uri];

/** What the dialog says about the address a save dials, when that needs saying. */
export interface DialledNote {
  /** The host and port of the address kept with the endpoint's path. */
  address: string;
  /** The endpoint's own URL, when it names another host or port: it is not dialled. */
  advertised: string | null;
  /** The address searched, when a discovery server there listed the server and its endpoints were
   *  asked at its own address. */
  listedAt: string | null;
  /** The edited connection's address, when the save moves it to another host or port. */
  movedFrom: string | null;
}

/** The note on the address a save with `url` and `endpointUrl` dials: shown when the endpoint names
 *  another host or port, when the endpoints were asked elsewhere than at the address searched
 *  (`searched`, null when no endpoint was chosen in the dialog), or when an edit moves the
 *  connection away from `editedUrl`. Null when the address is the one typed and named. */
export function dialledNote(url: string, endpointUrl: string, searched: string | null, editedUrl: string | null): DialledNote | null {
  const advertised = dialledAddress(url, endpointUrl) !== null ? endpointUrl : null;
  const listedAt = searched !== null && searched !== "" && !sameAddress(searched, url) ? searched : null;
  const movedFrom = editedUrl !== null && !sameAddress(editedUrl, url) ? editedUrl : null;
  if (advertised === null && listedAt === null && movedFrom === null) return null;
  const asked = opcTcpParts(url);
  const named = opcTcpParts(endpointUrl);
  const address = asked && named ? `opc.tcp://${asked.address}${named.path}` : url;
  return { address, advertised, listedAt, movedFrom };
}

/** The name stored on save: the typed name, else the server's name of an endpoint picked in this
 *  dialog, else the endpoint's URL. */
export function saveName(name: string, chosen: EndpointInfo | null, endpointUrl: string): string {
  const typed = name.trim();
  if (typed !== "") return typed;
  const serverName = chosen?.server.application_name ?? "";
  return serverName !== "" ? serverName : endpointUrl;
}

/** The command that saves the dialog: `connect` for a new connection, `update_connection` for an
 *  edited one. The address kept (`url`, the one the core connects to) is the one the endpoint list
 *  was asked at, or the edited connection's own when no endpoint was chosen; the endpoint's URL is
 *  kept beside it, never in its place. With mode None no identity is sent; an empty password
 *  keeps the stored one. */
export function saveRequest(
  input: DialogInput,
): { command: "connect"; params: ConnectParams } | { command: "update_connection"; params: UpdateConnectionParams } | null {
  const effective: SavedEndpoint | null = input.chosen ?? savedEndpoint(input.editing);
  if (!effective) return null;
  const anonymous = effective.security_mode === "None";
  const common: ConnectParams = {
    name: saveName(input.name, input.chosen, effective.endpoint_url),
    url: input.chosen ? input.asked : (input.editing?.url ?? ""),
    endpointUrl: effective.endpoint_url,
    securityPolicy: effective.security_policy,
    username: anonymous ? "" : input.username,
    password: anonymous ? "" : input.password,
  };
  if (!input.editing) return { command: "connect", params: common };
  return {
    command: "update_connection",
    params: {
      connId: input.editing.id,
      name: common.name,
      url: common.url,
      endpointUrl: common.endpointUrl,
      securityPolicy: common.securityPolicy,
      securityMode: input.chosen ? input.chosen.security_mode : input.editing.security_mode,
      username: common.username,
      password: common.password,
    },
  };
}
