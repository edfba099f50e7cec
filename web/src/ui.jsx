// Small pieces every area uses: following a signal, a core answer's state, the
// core's error shown as it came.
import { useEffect, useState, useCallback, useRef } from "preact/hooks";
import { errorText } from "./api.js";
import { locale } from "./i18n.js";

export function useSignal(s) {
  const [v, setV] = useState(s.get());
  useEffect(() => {
    setV(s.get());
    return s.subscribe(setV);
  }, [s]);
  return v;
}

// Re-renders the caller when the language changes.
export function useLocale() {
  return useSignal(locale);
}

// Runs a core call and keeps {value, error, busy}; `reload` runs it again.
export function useCall(fn, deps = []) {
  const [state, setState] = useState({ value: undefined, error: null, busy: true });
  const seq = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, busy: true }));
    try {
      const value = await fn();
      if (mine === seq.current) setState({ value, error: null, busy: false });
    } catch (e) {
      if (mine === seq.current) setState({ value: undefined, error: e, busy: false });
    }
  }, deps);
  useEffect(() => {
    reload();
  }, [reload]);
  return { ...state, reload };
}

// The core's own answer to a failed call, never a text of the page's invention.
export function CoreError({ error }) {
  if (error == null) return null;
  return <div class="core-error" role="alert">{errorText(error)}</div>;
}

export function Section({ title, children, actions, id }) {
  return (
    <section class="panel" id={id}>
      <header class="panel-head">
        <h2>{title}</h2>
        <div class="panel-actions">{actions}</div>
      </header>
      {children}
    </section>
  );
}
