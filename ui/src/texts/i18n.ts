// The page's texts: two tables with the same keys, English as the fallback.
// Placeholders are {{name}}; values are inserted unchanged (views insert the
// result as text), and a placeholder without a value stays as written.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./locales/en.json";
import zh from "./locales/zh.json";
import { writeStored } from "../store/layout";

export const LANGUAGE_STORAGE_KEY = "mavo_language";
export const SUPPORTED_LANGUAGES = ["en", "zh"] as const;

export const i18n = i18next.createInstance();

i18n.use(initReactI18next).init({
  resources: { en: { translation: en }, zh: { translation: zh } },
  lng: "en",
  fallbackLng: "en",
  supportedLngs: [...SUPPORTED_LANGUAGES],
  initAsync: false,
  returnNull: false,
  returnEmptyString: true,
  interpolation: { escapeValue: false },
  // Keep "{{name}}" in the text when no value for it was passed.
  missingInterpolationHandler: (_text: string, match: RegExpExecArray) => match[0],
  react: { useSuspense: false },
});

/**
 * The document's language follows the interface's: assistive technology,
 * spelling, hyphenation and the choice of CJK glyphs read it.
 */
export function documentLanguage(language: string): string {
  // A language without a table of its own shows the English texts.
  return language === "zh" ? "zh-CN" : "en";
}
const followLanguage = (language: string) => {
  if (typeof document !== "undefined") document.documentElement.lang = documentLanguage(language);
};
// The page starts in English, as index.html says; every change follows.
i18n.on("languageChanged", followLanguage);

/** Looks a key up in the current language (English when missing there). */
export function translate(key: string, options?: Record<string, unknown> | string): string {
  if (typeof options === "string") return i18n.t(key, { defaultValue: options });
  return i18n.t(key, options ?? {});
}

/** Switches every view's texts, then remembers the choice in page storage. */
export async function changeLanguage(language: string): Promise<void> {
  await i18n.changeLanguage(language);
  writeStored(LANGUAGE_STORAGE_KEY, language);
}
