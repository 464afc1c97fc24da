export declare const PACK_BASE: number;
export declare function packBytes(bytes: Uint8Array): string;
