// The records the core sends and receives, by their JSON member names.
import type { Json } from "./json";

export type { Json };

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  commit: string;
}

export interface ConnectionInfo {
  id: string;
  name: string;
  group: string;
  url: string;
  endpoint_url: string;
  security_policy: string;
  security_mode: string;
  username: string;
  has_password: boolean;
  status: string;
  connected: boolean;
  pinned: boolean;
}

export interface SavedNode {
  id: string;
  connection_id: string;
  monitor_id: string;
  node_id: string;
  browse_name: string;
  display_name: string;
  data_type: string;
  monitored: boolean;
}

export interface Monitor {
  id: string;
  connection_id: string;
  name: string;
}

export type MonitorMode = "subscription" | "polling";

export interface ConnectionSettings {
  connect_timeout_secs: number;
  request_timeout_secs: number;
  session_timeout_secs: number;
  connect_retries: number;
  monitor_mode: MonitorMode;
  poll_interval_ms: number;
}

export interface UpdateAsset {
  name: string;
  url: string;
  size: number | null;
}

export interface UpdateInfo {
  current_version: string;
  latest_version: string | null;
  has_update: boolean;
  status: string;
  notes: string | null;
  published_at: string | null;
  release_url: string | null;
  assets: UpdateAsset[];
  error: string | null;
}

export interface DataChangeEvent {
  connection_id: string;
  node_id: string;
  value: Json;
  status: string;
  source_timestamp: string | null;
}

export interface UpdateProgressEvent {
  phase: "downloading" | "installing";
  percent: number;
  downloaded: number | null;
  total: number | null;
}

export interface ServerInfo {
  application_uri: string;
  product_uri: string;
  application_name: string;
  application_type: string;
  discovery_urls: string[];
}

export interface EndpointInfo {
  endpoint_url: string;
  security_policy: string;
  security_mode: string;
  server: ServerInfo;
}

export interface BrowseItem {
  node_id: string;
  browse_name: string;
  display_name: string;
  node_class: string;
  type_definition: string;
  reference_type: string;
  is_forward: boolean;
}

export interface AttributeEntry {
  name: string;
  value: Json;
}

export interface NodeDetails {
  node_id: string;
  browse_name: string;
  display_name: string;
  node_class: string;
  data_type: string;
  value: Json;
  value_status: string;
  attributes: AttributeEntry[];
}

export interface NodeValueItem {
  node_id: string;
  value: Json;
  status: string;
}

export interface WriteEntry {
  node_id: string;
  data_type: string;
  value: Json;
}

export interface WriteResultItem {
  node_id: string;
  status: string;
}

export interface DecodedField {
  name: string;
  data_type: string;
  value: Json;
}

export interface DecodedElement {
  index: number;
  fields: DecodedField[];
}

export interface DecodedValue {
  element_type: string;
  is_array: boolean;
  elements: DecodedElement[];
}

export interface ConnectParams {
  name: string;
  url: string;
  endpointUrl: string;
  securityPolicy: string;
  username: string;
  password: string;
}

export interface UpdateConnectionParams extends ConnectParams {
  connId: string;
  securityMode: string;
}

export interface SaveNodeParams {
  connId: string;
  monitorId: string;
  nodeId: string;
  browseName: string;
  displayName: string;
  dataType: string;
}

export interface CreateMonitorParams {
  connId: string;
  name: string;
}
