import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { CoreError } from "../../ui.jsx";

// Quick open: the project's files by name as the user types (Ctrl+P focuses it).
export function QuickOpen({ root, onOpen }) {
  const [query, setQuery] = useState("");
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [index, setIndex] = useState(0);
  const input = useRef(null);
  const seq = useRef(0);
  useEffect(() => {
    const key = (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "p" && input.current?.offsetParent) {
        e.preventDefault();
        input.current.focus();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);
  useEffect(() => {
    if (!query) {
      setResult(null);
      return;
    }
    const mine = ++seq.current;
    const timer = setTimeout(async () => {
      try {
        const r = await api.fs_find({ root, query, limit: 50 });
        if (mine === seq.current) {
          setResult(r);
          setError(null);
          setIndex(0);
        }
      } catch (e) {
        if (mine === seq.current) setError(e);
      }
    }, 60);
    return () => clearTimeout(timer);
  }, [query, root]);
  const files = (result?.items || []).filter((i) => i.kind !== "dir");
  const choose = (item) => {
    setQuery("");
    setResult(null);
    onOpen(item.path);
  };
  return (
    <div class="quick-open">
      <input
        id="quick-open"
        ref={input}
        value={query}
        placeholder={t("projects.quickOpen")}
        spellcheck={false}
        onInput={(e) => setQuery(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") setIndex((i) => Math.min(i + 1, files.length - 1));
          else if (e.key === "ArrowUp") setIndex((i) => Math.max(i - 1, 0));
          else if (e.key === "Enter" && files[index]) choose(files[index]);
          else if (e.key === "Escape") setQuery("");
        }}
      />
      <CoreError error={error} />
      {files.length > 0 && (
        <ul class="list quick-results">
          {result.truncated && <Partial tag="li" />}
          {files.map((item, i) => (
            <li class={i === index ? "active" : ""}>
              <button onClick={() => choose(item)}>{item.relative}</button>
            </li>
          ))}
        </ul>
      )}
      {files.length === 0 && result?.truncated && <Partial tag="div" />}
    </div>
  );
}

// The index stopped at its entry limit: files past it are not searched.
function Partial({ tag: Tag }) {
  return (
    <Tag class="muted small quick-partial" role="note">
      {t("projects.quickOpenPartial")}
    </Tag>
  );
}
