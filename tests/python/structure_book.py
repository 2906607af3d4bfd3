"""A small workbook for the row, column and sheet methods, made with openpyxl: values, formulas reading across
sheets, a merge, a hyperlink, defined names, a width, a height and a chart over the data; and what openpyxl reads
back from a save, as one comparable snapshot."""

import io
import warnings
import zipfile

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.hyperlink import Hyperlink


def structure_book(chart_on="Data"):
    book = openpyxl.Workbook()
    data = book.active
    data.title = "Data"
    report = book.create_sheet("Report")
    for row in range(1, 11):
        data.append([row * 10, None, None, f"r{row}"])
    formulas = {data: {"B1": "=SUM(A1:A10)*2", "B2": "=A5+$A$6", "B3": "=A1", "C8": "=SUM(A2:A9)"},
                report: {"A1": "=Data!A5", "A2": "=SUM(Data!A1:A4)", "A3": "=SUM(Data!$A$2:$A$10)+A1"}}
    for sheet, cells in formulas.items():
        for address, formula in cells.items():
            sheet[address] = formula
    report["B1"].hyperlink = Hyperlink(ref="B1", location="Data!A7")
    data.merge_cells("E3:F4")
    data.column_dimensions["B"].width = 17
    data.row_dimensions[6].height = 33
    book.defined_names["Total"] = DefinedName("Total", attr_text="Data!$A$1:$A$10")
    bars = BarChart()
    bars.add_data(Reference(data, min_col=1, min_row=1, max_row=10))
    book[chart_on].add_chart(bars, "H2")
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def read(data):
    """openpyxl's reading of a package."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data))


def snapshot(data):
    """Everything openpyxl reads of a package that the structural methods touch, sheet by sheet."""
    book = read(data)
    sheets = {}
    for sheet in book:
        sheets[sheet.title] = {
            "cells": {c.coordinate: c.value for row in sheet.iter_rows() for c in row if c.value is not None},
            "merges": sorted(str(r) for r in sheet.merged_cells.ranges),
            "widths": {k: d.width for k, d in sheet.column_dimensions.items() if d.customWidth},
            "heights": {k: d.height for k, d in sheet.row_dimensions.items() if d.height is not None},
            "pane": sheet.freeze_panes,
            "links": [
                (c.coordinate, c.hyperlink.location) for row in sheet.iter_rows() for c in row if c.hyperlink],
        }
    names = {name: value.attr_text for name, value in book.defined_names.items()}
    return {"order": book.sheetnames, "sheets": sheets, "names": names}


def parts(data):
    """Every part of a package by name, unpacked: two saves of the same workbook are equal so, whichever parts
    each copied from the source archive and which it compressed anew."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}
