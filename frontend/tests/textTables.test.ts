// The page's tables: every key in both languages, the English without a Chinese character and
// the Chinese written in Chinese.
import { expect, it } from "vitest";
import { t, textKeys } from "../src/i18n";
import { codeText, knownCodes, knownMessageRows } from "../src/app/errorTexts";
import { strayLatin } from "../window-tests/page-language.mjs";
import { TOOL_TITLES } from "../src/agent/toolRecords";

const HAN = /\p{Script=Han}/u;
// Marks that only Chinese writing uses: a name alone, such as "OpenStreetMap（Overpass）".
const CHINESE_MARKS = /[\u3000-\u303f\uff01-\uff5e]/u;
// The preview's label outside the shell is the system's own text in every language.
const SAME_IN_BOTH = new Set(["preview"]);

it("has every key in both languages, each written in its own", () => {
  const keys = textKeys();
  expect(keys.length).toBeGreaterThan(0);
  const wrong = keys.flatMap((key) => {
    const en = t("en", key);
    const zh = t("zh-CN", key);
    const faults: string[] = [];
    if (!en.trim() || !zh.trim()) faults.push(`${key}: empty`);
    if (SAME_IN_BOTH.has(key)) return faults;
    if (HAN.test(en)) faults.push(`${key}: English "${en}"`);
    if (!HAN.test(zh) && !CHINESE_MARKS.test(zh)) faults.push(`${key}: Chinese "${zh}"`);
    return faults;
  });
  expect(wrong).toEqual([]);
});

// The Chinese of every text of the tables and of every code's text: Latin letters only for the
// names a Chinese GIS user writes in them (formats, protocols, brands, units), so that a text
// left in English, or an English term beside the Chinese one, is caught where it is written.
it("writes no English word in the Chinese texts", () => {
  const rows: [string, string][] = [
    ...textKeys().filter((key) => !SAME_IN_BOTH.has(key)).map((key): [string, string] => [key, t("zh-CN", key)]),
    ...knownCodes().map((code): [string, string] => [code, codeText(code, "zh-CN") ?? ""]),
    ...knownMessageRows().map(([code, message]): [string, string] => [`${code} "${message}"`, codeText(code, "zh-CN", message) ?? ""]),
    // The tools' titles the tool lines and step cards read.
    ...Object.entries(TOOL_TITLES).map(([tool, titles]): [string, string] => [tool, titles["zh-CN"]]),
  ];
  expect(rows.filter(([, zh]) => strayLatin(zh).length > 0).map(([key, zh]) => `${key}: ${zh} (${strayLatin(zh).join(", ")})`)).toEqual([]);
});

// Brackets within brackets read as a slip: none in a text, nor in a text that another says
// within its brackets (a recovery's mode in "The recovery plan ({mode}) waits…").
it("nests no brackets, within a text or where one text is said within another's", () => {
  const depth = (text: string) => {
    let open = 0;
    let most = 0;
    for (const c of text) {
      if (c === "(" || c === "（") most = Math.max(most, ++open);
      if (c === ")" || c === "）") open--;
    }
    return most;
  };
  const filled = (language: "en" | "zh-CN") =>
    textKeys()
      .filter((key) => key.startsWith("recoveryMode_"))
      .map((key) => t(language, "recoveryPlanned").replace("{mode}", t(language, key)));
  const nested = (["en", "zh-CN"] as const).flatMap((language) =>
    [...textKeys().map((key) => t(language, key)), ...filled(language)].filter((text) => depth(text) > 1),
  );
  expect(filled("en")).toHaveLength(2);
  expect(nested).toEqual([]);
});
