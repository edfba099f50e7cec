// The page's texts in the program's three locales. The chosen locale is kept by
// the core (app_set_locale); the page keeps a copy so it starts in it at once.
import { TEXTS } from "./texts.js";
import { signal } from "./store.js";

export const LOCALES = ["pt-BR", "en", "es"];
const KEY = "velmor.locale";

// The canonical locale for a language tag: "pt*" -> pt-BR, "es*" -> es, "en*" -> en.
export function canonicalLocale(tag) {
  const t = String(tag || "").toLowerCase();
  if (t.startsWith("pt")) return "pt-BR";
  if (t.startsWith("es")) return "es";
  if (t.startsWith("en")) return "en";
  return null;
}

function initialLocale() {
  let kept = null;
  try {
    kept = localStorage.getItem(KEY);
  } catch {}
  // Until the user picks a language here the page speaks the catalog's default,
  // as the core does for a system language it does not have.
  return canonicalLocale(kept) || "pt-BR";
}

export const locale = signal(initialLocale());

export function setLocale(next) {
  const c = canonicalLocale(next) || "pt-BR";
  try {
    localStorage.setItem(KEY, c);
  } catch {}
  if (globalThis.document) document.documentElement.lang = c;
  locale.set(c);
}

// A text by key with {name} placeholders; the Portuguese text stands in for a
// missing translation, the key itself for a missing text.
export function translate(lang, key, vars) {
  let text = TEXTS[lang]?.[key] ?? TEXTS["pt-BR"][key] ?? key;
  if (vars) text = text.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
  return text;
}

export function t(key, vars) {
  return translate(locale.get(), key, vars);
}

// A text that names a count {n}: the table's "<key>.one" (or another plural
// category of the language) when there is one, else "<key>".
export function translateCount(lang, key, n, vars) {
  let form = "other";
  try {
    form = new Intl.PluralRules(lang).select(n);
  } catch {}
  const own = `${key}.${form}`;
  const k = (TEXTS[lang]?.[own] ?? TEXTS["pt-BR"][own]) !== undefined ? own : key;
  return translate(lang, k, { ...vars, n });
}

export function tn(key, n, vars) {
  return translateCount(locale.get(), key, n, vars);
}
