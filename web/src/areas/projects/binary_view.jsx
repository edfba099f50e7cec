// A file the editor cannot show: its size and a way to open it elsewhere.
import { useEffect, useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { formatBytes } from "../../logic.js";

export function BinaryView({ path }) {
  const [stat, setStat] = useState(null);
  useEffect(() => {
    api.fs_stat({ path }).then(setStat, () => {});
  }, [path]);
  return (
    <div class="empty binary-view">
      <div>{t("projects.binary")}</div>
      {stat && <div class="muted">{formatBytes(stat.size)}</div>}
      <button onClick={() => api.fs_open_default({ path }).catch(() => {})}>{t("projects.openDefault")}</button>
    </div>
  );
}
