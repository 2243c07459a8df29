// The page's side of the Feishu settings: its storage key and the mask the
// native side shows (and accepts back) in place of a stored App Secret.
import type { FeishuConfig } from "./types";

export const FEISHU_CONFIG_KEY = "mavo_feishu_config";
export const SECRET_MASK = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

/** The record as the page may keep it: never a typed secret, the mask at most. */
export function storableFeishuConfig(config: FeishuConfig, secretStored: boolean): FeishuConfig {
  return { ...config, appSecret: secretStored && config.appSecret !== "" ? SECRET_MASK : "" };
}

/** A record read from storage: an old clear-text secret is dropped. */
export function readableFeishuConfig(config: FeishuConfig): FeishuConfig {
  return { ...config, appSecret: config.appSecret === SECRET_MASK ? SECRET_MASK : "" };
}
