import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { ProxyDialog, proxyRecord } from "./ProxyDialog";

const pristine = useAppStore.getState();
let mock: NativeMock;
let failSet = false;
const s = () => useAppStore.getState();
const logs = () => s().logs.map((l) => `${l.level}:${l.message}`);

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  await i18n.changeLanguage("en");
  failSet = false;
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  mock = installNativeMock({
    set_browser_proxy: () => {
      if (failSet) throw new Error("Failed to write Preferences: denied");
      return null;
    },
    clear_browser_proxy: () => null,
  });
});

describe("proxy record", () => {
  it("trims the host, reads the port as a whole number and leaves empty names out", () => {
    expect(proxyRecord({ enabled: true, type: "socks5", host: " h ", port: "8080", username: "", password: "" })).toEqual({
      enabled: true,
      type: "socks5",
      host: "h",
      port: 8080,
    });
    expect(proxyRecord({ enabled: false, type: "http", host: "", port: "x1", username: "u", password: "p" })).toEqual({
      enabled: false,
      type: "http",
      host: "",
      port: 1080,
      username: "u",
      password: "p",
    });
  });
});

describe("proxy dialog", () => {
  it("shows the stored record without a password, saves, and keeps the typed password out of the store", async () => {
    s().setProxyConfig({ enabled: true, type: "https", host: "10.0.0.9", port: 3128, username: "ann", password: null });
    s().setShowProxyDialog(true);
    render(<ProxyDialog />);
    expect((screen.getByTestId("proxy-host") as HTMLInputElement).value).toBe("10.0.0.9");
    expect((screen.getByTestId("proxy-username") as HTMLInputElement).value).toBe("ann");
    expect((screen.getByTestId("proxy-password") as HTMLInputElement).value).toBe("");
    fireEvent.change(screen.getByTestId("proxy-password"), { target: { value: "new-secret" } });
    fireEvent.click(screen.getByTestId("proxy-save"));
    await waitFor(() => expect(s().showProxyDialog).toBe(false));
    expect(mock.argsOf("set_browser_proxy")[0]).toEqual({
      config: { enabled: true, type: "https", host: "10.0.0.9", port: 3128, username: "ann", password: "new-secret" },
    });
    expect(JSON.stringify(s().proxyConfig)).not.toContain("new-secret");
    expect(logs()).toContain("info:Proxy saved: https://10.0.0.9:3128");
    expect(logs()).toContain("info:Browser closed. Switch to Browser tab to re-initialize with proxy.");
  });

  it("refuses an empty host, reports a failed save and stays open, and clears", async () => {
    s().setShowProxyDialog(true);
    render(<ProxyDialog />);
    fireEvent.click(screen.getByLabelText("Enable Proxy"));
    fireEvent.click(screen.getByTestId("proxy-save"));
    expect(logs()).toEqual(["error:Host is required when proxy is enabled"]);
    expect(mock.commands()).toEqual([]);
    fireEvent.change(screen.getByTestId("proxy-host"), { target: { value: "127.0.0.1" } });
    failSet = true;
    fireEvent.click(screen.getByTestId("proxy-save"));
    await waitFor(() => expect(logs()).toContain("error:Failed to save proxy"));
    expect(s().showProxyDialog).toBe(true);
    // Told in the dialog, where the user acted.
    expect(screen.getByTestId("proxy-error").textContent).toBe("Failed to save proxy: Failed to write Preferences: denied");
    fireEvent.click(screen.getByTestId("proxy-clear"));
    await waitFor(() => expect(logs()).toContain("info:Proxy cleared"));
    expect(s().proxyConfig).toBeNull();
    expect(screen.queryByTestId("proxy-host")).toBeNull();
  });
});
