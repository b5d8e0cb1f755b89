import { useState } from "preact/hooks";
import { versionShort } from "../format";
import { app, useApp } from "../state";

/** The strip at the top of the main area that announces an update and shows its installation.
 *  A dismissal holds for one version and lasts as long as the page. */
export function UpdateBanner() {
  const check = useApp((s) => s.updateCheck);
  const progress = useApp((s) => s.updateProgress);
  const [dismissed, setDismissed] = useState<string | null>(null);
  if (!check || check.status !== "update-available") return null;
  const latest = check.latest_version ?? "";
  if (latest === dismissed) return null;
  const dismiss = () => setDismissed(latest);
  const busy = progress.phase === "downloading" || progress.phase === "installing";
  const version = "v" + versionShort(latest);

  if (progress.phase === "error") {
    return (
      <div class="update-banner error" role="status">
        <span class="update-banner-text orange">{"Update failed: " + (progress.error ?? "")}</span>
        <span class="spacer" />
        <button type="button" class="btn btn-sm" onClick={() => void app.actions.startUpdate()}>
          Retry
        </button>
        <button type="button" class="update-banner-close" aria-label="Dismiss update error" onClick={dismiss}>
          ×
        </button>
      </div>
    );
  }
  return (
    <div class={busy ? "update-banner busy" : "update-banner"} role="status">
      {busy ? (
        <span class="update-banner-text">{"Updating to " + version + "…"}</span>
      ) : (
        <span class="update-banner-text">
          {"Update available: "}
          <strong>{version}</strong>
        </span>
      )}
      {busy ? (
        <div class={progress.phase === "installing" ? "update-progress installing" : "update-progress"}>
          <div
            class="update-progress-fill"
            style={{ width: progress.phase === "installing" ? "100%" : `${progress.percent}%` }}
          />
        </div>
      ) : null}
      <span class="spacer" />
      {busy ? (
        <span class="update-banner-percent">{progress.phase === "installing" ? "installing…" : `${progress.percent}%`}</span>
      ) : (
        <>
          <button type="button" class="btn btn-primary btn-sm" onClick={() => void app.actions.startUpdate()}>
            Update now
          </button>
          <button type="button" class="btn btn-sm" onClick={() => app.actions.openSettings("updates")}>
            Details
          </button>
          <button type="button" class="update-banner-close" aria-label="Dismiss update notification" onClick={dismiss}>
            ×
          </button>
        </>
      )}
    </div>
  );
}
