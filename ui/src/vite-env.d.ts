declare module 'virtual:builtin-hotwords' {
  const phrases: string[];
  export default phrases;
}
declare module '*.css';
