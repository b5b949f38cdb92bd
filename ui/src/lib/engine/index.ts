export * from './profiles';
export * from './records';
export * from './protocol';
export * from './host';
export * from './client';
