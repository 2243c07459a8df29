// The page's one way to the native side: commands, events, the framework's
// window, dialog, clipboard and opener facilities, and asset addresses.
export { invoke, hasNativeBridge, type InvokeArgs } from "./ipc";
export { listen, type NativeEvent, type EventHandler, type UnlistenFn } from "./events";
export {
  getCurrentWindow,
  dialog,
  clipboard,
  openExternal,
  emit,
  convertFileSrc,
  createWebviewWindow,
  FRAMEWORK_COMMANDS,
  WINDOW_DESTROYED_EVENT,
  type AppWindow,
  type WebviewWindow,
} from "./framework";
export * from "./commands";
export { subscribeNativeEvents, NATIVE_EVENT_ORDER, type NativeEventCallbacks, type Payload } from "./subscribe";
