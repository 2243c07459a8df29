// The packages of this build, generated at build time (ui/build/licences.mjs).
declare module "virtual:licences" {
  const rows: import("../build/licences.mjs").LicenceRow[];
  export default rows;
}
