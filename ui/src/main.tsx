import { render } from "preact";
import "./style.css";
import { useEffect, useState } from "preact/hooks";
import { invoke } from "./bridge";

interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  commit: string;
}

function Placeholder() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<AppInfo>("get_app_info").then(setInfo, (e: string) => setError(e));
  }, []);
  if (error !== null) return <p class="red">{"✗ " + error}</p>;
  return <p id="app-info">{info ? `${info.name} ${info.version}` : "…"}</p>;
}

render(<Placeholder />, document.getElementById("root")!);
