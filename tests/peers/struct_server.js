// An independent OPC UA server for the structure and method tests: node-opcua with data
// types of its own (from a small NodeSet: an enumeration Level, a structure Vec, and
// Sample with a nested Vec, an array of Vec, a Level and an optional note), variables
// holding known values and a method Tool.Shift(v Vec, dx Double) -> moved Vec beside
// Tool.Deny(), which the server refuses with BadUserAccessDenied.
//
//   node struct_server.js PORT
// listens on 127.0.0.1:PORT (anonymous, security None), prints "READY <namespace index>"
// once it serves, and stops on SIGTERM. The expected values are in
// tests/e2e/structures_test.cpp.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { OPCUAServer, nodesets, DataType, StatusCodes } = require('node-opcua');

const NAMESPACE = 'urn:uaferry:test:structs';
const NODESET = `<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <NamespaceUris><Uri>${NAMESPACE}</Uri></NamespaceUris>
  <Aliases>
    <Alias Alias="Double">i=11</Alias>
    <Alias Alias="String">i=12</Alias>
    <Alias Alias="UInt32">i=7</Alias>
    <Alias Alias="HasSubtype">i=45</Alias>
    <Alias Alias="HasEncoding">i=38</Alias>
    <Alias Alias="HasTypeDefinition">i=40</Alias>
  </Aliases>
  <UADataType NodeId="ns=1;i=3001" BrowseName="1:Level">
    <DisplayName>Level</DisplayName>
    <References><Reference ReferenceType="HasSubtype" IsForward="false">i=29</Reference></References>
    <Definition Name="1:Level"><Field Name="Low" Value="0"/><Field Name="High" Value="1"/></Definition>
  </UADataType>
  <UADataType NodeId="ns=1;i=3002" BrowseName="1:Vec">
    <DisplayName>Vec</DisplayName>
    <References><Reference ReferenceType="HasSubtype" IsForward="false">i=22</Reference></References>
    <Definition Name="1:Vec"><Field Name="x" DataType="Double"/><Field Name="y" DataType="Double"/></Definition>
  </UADataType>
  <UAObject NodeId="ns=1;i=5002" BrowseName="Default Binary" SymbolicName="DefaultBinary">
    <DisplayName>Default Binary</DisplayName>
    <References>
      <Reference ReferenceType="HasEncoding" IsForward="false">ns=1;i=3002</Reference>
      <Reference ReferenceType="HasTypeDefinition">i=76</Reference>
    </References>
  </UAObject>
  <UADataType NodeId="ns=1;i=3003" BrowseName="1:Sample">
    <DisplayName>Sample</DisplayName>
    <References><Reference ReferenceType="HasSubtype" IsForward="false">i=22</Reference></References>
    <Definition Name="1:Sample">
      <Field Name="label" DataType="String"/>
      <Field Name="count" DataType="UInt32"/>
      <Field Name="pos" DataType="ns=1;i=3002"/>
      <Field Name="path" DataType="ns=1;i=3002" ValueRank="1"/>
      <Field Name="level" DataType="ns=1;i=3001"/>
      <Field Name="note" DataType="String" IsOptional="true"/>
    </Definition>
  </UADataType>
  <UAObject NodeId="ns=1;i=5003" BrowseName="Default Binary" SymbolicName="DefaultBinary">
    <DisplayName>Default Binary</DisplayName>
    <References>
      <Reference ReferenceType="HasEncoding" IsForward="false">ns=1;i=3003</Reference>
      <Reference ReferenceType="HasTypeDefinition">i=76</Reference>
    </References>
  </UAObject>
</UANodeSet>
`;

async function main() {
    const port = Number(process.argv[2]);
    const file = path.join(os.tmpdir(), `uaferry-struct-types-${process.pid}.xml`);
    fs.writeFileSync(file, NODESET);
    const server = new OPCUAServer({ port, hostname: '127.0.0.1', nodeset_filename: [nodesets.standard, file] });
    await server.initialize();
    fs.unlinkSync(file);

    const space = server.engine.addressSpace;
    const ns = space.getNamespace(NAMESPACE);
    const vec = space.findDataType('Vec', ns.index);
    const sample = space.findDataType('Sample', ns.index);
    const level = space.findDataType('Level', ns.index);
    const objects = space.rootFolder.objects;
    const make = (type, fields) => space.constructExtensionObject(type, fields);
    const variable = (id, type, value, options = {}) =>
        ns.addVariable({
            organizedBy: objects,
            browseName: id,
            nodeId: `s=${id}`,
            dataType: type,
            accessLevel: 'CurrentRead | CurrentWrite',
            userAccessLevel: 'CurrentRead | CurrentWrite',
            value,
            ...options,
        });

    const full = { label: 'north', count: 7, pos: make(vec, { x: 0.5, y: -1 }),
        path: [make(vec, { x: 1, y: 2 }), make(vec, { x: 3, y: 4 })], level: 1, note: 'checked' };
    variable('Sample', sample, { dataType: DataType.ExtensionObject, value: make(sample, full) });
    const bare = { ...full, label: 'south', count: 0, path: [] };
    delete bare.note;
    variable('Sample.Bare', sample, { dataType: DataType.ExtensionObject, value: make(sample, bare) });
    variable('Vecs', vec, { dataType: DataType.ExtensionObject, arrayType: 1,
        value: [make(vec, { x: -1, y: 1 }), make(vec, { x: 2, y: -2 })] }, { valueRank: 1 });
    variable('Level', level, { dataType: DataType.Int32, value: 1 });

    const tool = ns.addObject({ organizedBy: objects, browseName: 'Tool', nodeId: 's=Tool' });
    const shift = ns.addMethod(tool, {
        browseName: 'Shift',
        nodeId: 's=Tool.Shift',
        inputArguments: [
            { name: 'v', dataType: vec.nodeId, valueRank: -1 },
            { name: 'dx', dataType: DataType.Double, valueRank: -1 },
        ],
        outputArguments: [{ name: 'moved', dataType: vec.nodeId, valueRank: -1 }],
    });
    shift.bindMethod((inputs, context, callback) => {
        const v = inputs[0].value;
        const moved = make(vec, { x: v.x + inputs[1].value, y: v.y });
        callback(null, { statusCode: StatusCodes.Good,
            outputArguments: [{ dataType: DataType.ExtensionObject, value: moved }] });
    });
    const deny = ns.addMethod(tool, { browseName: 'Deny', nodeId: 's=Tool.Deny', inputArguments: [], outputArguments: [] });
    deny.bindMethod((inputs, context, callback) => callback(null, { statusCode: StatusCodes.BadUserAccessDenied }));

    await server.start();
    process.on('SIGTERM', async () => {
        await server.shutdown(0);
        process.exit(0);
    });
    console.log(`READY ${ns.index}`);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
