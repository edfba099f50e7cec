// A file's git state: its letter in the usual colour, said in words on hover.
import { t } from "../../i18n.js";
import { badgeTooltip } from "../../logic.js";

export function BadgeMark({ badge }) {
  const words = badgeTooltip(badge)
    .map((w) => t(w.key, w.vars))
    .join(" · ");
  return (
    <span class={`badge git-${badge.status}`} title={words} aria-label={words}>
      {badge.letter}
    </span>
  );
}
